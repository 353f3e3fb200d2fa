"""A zip job past the classic 4 GiB limits: ZIP64 records, checked by unzip."""

import http.client
import json
import os
import struct
import subprocess
import tempfile
import zipfile
import zlib

from test_intake import wait_clean

MIB = 1024 * 1024
FILE_SIZE = 256 * MIB
FILES = 17


def test_archive_past_4_gib_gets_zip64_records(app):
    # Random blocks of 1 MiB do not shrink under Deflate, whose window is 32 KiB.
    block = os.urandom(MIB)
    crc = 0
    for _ in range(FILE_SIZE // MIB):
        crc = zlib.crc32(block, crc)

    out = tempfile.mkdtemp(dir=app.root, prefix="out-")
    reply = app.request("POST", "/api/job/start", json.dumps({"folder": "big", "zip": True, "outDir": out}))
    job = reply.json()["job"]
    conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=600)
    for n in range(FILES):
        conn.request("POST", "/api/job/add?job=%s&name=part%02d.bin" % (job, n),
                     body=(block for _ in range(FILE_SIZE // MIB)),
                     headers={"X-Token": app.token, "Content-Length": str(FILE_SIZE)})
        response = conn.getresponse()
        assert json.loads(response.read()) == {"count": n + 1}
    conn.close()

    archive = os.path.join(out, "big.zip")
    try:
        reply = app.request("POST", "/api/job/finish?job=%s" % job, timeout=3600)
        assert reply.json() == {"files": [archive], "dir": out, "note": "17 file(s) zipped"}
        size = os.path.getsize(archive)
        assert size > 4 * 1024 * MIB

        with open(archive, "rb") as f:
            f.seek(-22, os.SEEK_END)
            eocd = f.read(22)
            f.seek(-22 - 20, os.SEEK_END)
            locator = f.read(20)
            assert eocd[:4] == b"PK\x05\x06" and locator[:4] == b"PK\x06\x07"
            (record_at,) = struct.unpack_from("<Q", locator, 8)
            f.seek(record_at)
            record = f.read(56)
        assert record[:4] == b"PK\x06\x06"
        entries, _, central_size, central_at = struct.unpack_from("<QQQQ", record, 24)
        assert entries == FILES and central_at + central_size == record_at
        # The classic record points past its 32-bit fields to the ZIP64 one.
        assert struct.unpack_from("<I", eocd, 16)[0] == 0xFFFFFFFF

        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        assert [i.filename for i in infos] == ["part%02d.bin" % n for n in range(FILES)]
        assert all(i.file_size == FILE_SIZE and i.CRC == crc and i.compress_type == 8 for i in infos)
        assert infos[-1].header_offset > 0xFFFFFFFF
        assert subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode == 0
    finally:
        if os.path.exists(archive):
            os.unlink(archive)
    assert wait_clean(app, out) == []
