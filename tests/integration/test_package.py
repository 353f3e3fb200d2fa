"""The Debian package made by CPack: its contents, its desktop entry, and the
program installed from it with apt-get, started from PATH."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import BIN, Folvane, wait_for

BUILD = pathlib.Path(BIN).resolve().parent
SOURCE = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(os.environ.get("FOLVANE_SANITIZE") == "1",
                                reason="the package is made from the release build")


@pytest.fixture(scope="module")
def package():
    out = pathlib.Path(tempfile.mkdtemp(prefix="folvane-deb-"))
    made = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                          cwd=BUILD, capture_output=True, text=True)
    assert made.returncode == 0, made.stdout + made.stderr
    debs = list(out.glob("folvane_*.deb"))
    assert len(debs) == 1, list(out.iterdir())
    yield debs[0]
    shutil.rmtree(out, ignore_errors=True)


def test_package_holds_program_entry_and_icon(package):
    listing = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True, check=True).stdout
    for path in ("./usr/bin/folvane", "./usr/lib/folvane/folvane-window.so",
                 "./usr/share/applications/folvane.desktop",
                 "./usr/share/icons/hicolor/scalable/apps/folvane.svg"):
        assert re.search(r"\s%s\n" % re.escape(path), listing), path
    fields = subprocess.run(["dpkg-deb", "-f", str(package), "Version", "Depends"], capture_output=True, text=True,
                            check=True).stdout
    assert "Version: 1.0.1" in fields
    for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libqpdf", "xdg-utils"):
        assert needed in fields, fields
    checked = subprocess.run(["desktop-file-validate", str(SOURCE / "app" / "folvane.desktop")],
                             capture_output=True, text=True)
    assert checked.returncode == 0 and checked.stdout == "", checked.stdout + checked.stderr


def test_installed_program_serves_from_path(package, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "folvane"], capture_output=True, text=True).stdout
    if "ok installed" in status:
        pytest.skip("folvane is installed on this machine already; left as it is")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    installed = subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", str(package)],
                               capture_output=True, text=True, env=env)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    try:
        assert shutil.which("folvane") == "/usr/bin/folvane"
        subprocess.run(["desktop-file-validate", "/usr/share/applications/folvane.desktop"], check=True)
        app = Folvane(tmp_path, binary="folvane")
        try:
            reply = app.request("GET", "/api/info")
            assert reply.status == 200 and reply.json()["version"] == "1.0.1"
        finally:
            app.stop()
        # Without a display the installed program still loads its window
        # module, finds no display there and hands the page to xdg-open.
        standins = tmp_path / "bin"
        standins.mkdir()
        (standins / "xdg-open").symlink_to(SOURCE / "tests" / "integration" / "standin.py")
        bare = dict(os.environ, PATH=str(standins), STANDIN_DIR=str(standins), HOME=str(tmp_path),
                    FOLVANE_OUT_DIR=str(tmp_path / "out"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "FOLVANE_SERVE_ONLY"):
            bare.pop(name, None)
        shown = subprocess.Popen(["/usr/bin/folvane"], env=bare, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: (standins / "calls").exists(), what="xdg-open")
            assert "/usr/lib/folvane/folvane-window.so" in pathlib.Path("/proc/%d/maps" % shown.pid).read_text()
        finally:
            shown.kill()
            errors = shown.communicate()[1].decode(errors="replace")
        assert "no window" not in errors, errors
    finally:
        subprocess.run(["dpkg", "--purge", "folvane"], capture_output=True, env=env)
