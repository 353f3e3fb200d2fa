#include "textpdf/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "files/workdir.h"
#include "support/processes.h"

namespace folvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// chmod sets the exact mode, so the executable bit does not depend on the umask.
void writeFile(const std::string& path, const std::string& text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// PATH for the length of a test.
class PathFor {
 public:
  // Stores an unset PATH as an empty string and restores PATH on destruction, even when an
  // assertion ends the test early.
  explicit PathFor(const std::string& value)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathFor() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(FindBrowser, TakesTheFirstCandidateThatIsAnExecutableFile) {
  WorkDir dir = WorkDir::create("folvane-browser-");
  std::string a = dir.file("a"), b = dir.file("b");
  writeFile(a + "/edge", "", false);  // not executable
  writeFile(b + "/edge", "#!/bin/sh\n", true);
  writeFile(b + "/chrome", "#!/bin/sh\n", true);
  fs::create_directories(a + "/chrome");  // a folder, not a program
  writeFile(dir.file("fixed"), "#!/bin/sh\n", true);
  // A relative folder on PATH is never searched, whatever the current folder.
  writeFile(dir.file("here/edge"), "#!/bin/sh\n", true);
  // The current folder holds an executable "edge", so any search of the "." entry on PATH would
  // find it.
  ASSERT_EQ(chdir(dir.file("here").c_str()), 0);

  // PATH holds a relative ".", an empty entry, `a`, and `b` with a trailing slash. The expected
  // results use a single slash after `b`. For {"edge","chrome"}, a/edge is not executable, so
  // b/edge wins. For {"chrome","edge"}, a/chrome is a folder, so b/chrome wins. A candidate given
  // as a path is checked as it stands, not searched.
  PathFor path(".::" + a + ":" + b + "/");
  struct Case {
    std::vector<std::string> candidates;
    std::string found;
  };
  const Case cases[] = {
      {{"edge", "chrome"}, b + "/edge"},
      {{"chrome", "edge"}, b + "/chrome"},
      {{"missing", dir.file("fixed"), "edge"}, dir.file("fixed")},
      {{dir.file("missing"), a + "/edge", "missing", a + "/chrome"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(findBrowser(c.candidates), c.found) << c.found;

  // Nothing is remembered: a browser removed meanwhile is not found again.
  fs::remove(b + "/edge");
  EXPECT_EQ(findBrowser({"edge", "chrome"}), b + "/chrome");
  // Leaves the test folder so that later tests do not run inside it.
  ASSERT_EQ(chdir("/"), 0);
}

TEST(FileExists, IsTrueForFilesOnly) {
  WorkDir dir = WorkDir::create("folvane-browser-");
  writeFile(dir.file("f"), "x");
  EXPECT_TRUE(fileExists(dir.file("f")));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir.file("missing")));
}

TEST(TextHTML, WritesTheWholePage) {
  // "\r\n" and a lone "\r" both become "\n", and the size 11 is written as "11.0pt".
  EXPECT_EQ(textHTML("notes", "a\r\nb\rc", "Consolas, monospace", 11),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>notes</title><style>\n"
            "@page{size:A4;margin:20mm}\n"
            "html,body{margin:0;background:#fff;color:#000}\n"
            "body{font-family:Consolas, monospace;font-size:11.0pt;line-height:1.45}\n"
            ".t{white-space:pre-wrap;overflow-wrap:anywhere;unicode-bidi:plaintext;"
            "text-align:start;tab-size:4}\n"
            "</style></head><body><div class=\"t\">a\nb\nc</div></body></html>");
}

TEST(TextHTML, EscapesTitleAndTextButNothingElse) {
  // Both title and text escape <, >, &, " and ', so an already escaped "&amp;" becomes
  // "&amp;amp;". Non-ASCII characters pass through as they are, and the font family is not
  // escaped.
  std::string page = textHTML("a<b>&\"c'", "x</div><script>&amp;'\" \u00E9\u0928", "serif", 11);
  EXPECT_NE(page.find("<title>a&lt;b&gt;&amp;&#34;c&#39;</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<div class=\"t\">x&lt;/div&gt;&lt;script&gt;&amp;amp;&#39;&#34; "
                      "\u00E9\u0928</div></body></html>"),
            std::string::npos)
      << page;
}

TEST(TextHTML, WritesTheSizeWithOneDecimalTiesToEven) {
  // 12.25 and 12.75 are exact in binary, so they are true ties and round to the even digit: 12.2
  // and 12.8.
  const std::pair<double, const char*> cases[] = {
      {11, "11.0"},    {12.5, "12.5"}, {6, "6.0"},      {36, "36.0"},    {12.25, "12.2"},
      {12.75, "12.8"}, {6.05, "6.0"},  {12.35, "12.3"}, {12.45, "12.4"}, {35.96, "36.0"},
  };
  // 6.05, 12.35 and 12.45 sit just below their halves in binary: no ties.
  for (const auto& [size, text] : cases) {
    EXPECT_NE(textHTML("", "", "serif", size).find(std::string(";font-size:") + text + "pt;"),
              std::string::npos)
        << size;
  }
}

TEST(FileURL, PercentEncodesAllButTheUrlPathCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/a b/t0.html", "file:///tmp/a%20b/t0.html"},
      {"C:\\Temp\\a b\\t0.html", "file:///C:/Temp/a%20b/t0.html"},
      {"/tmp/\u00E9t\u00E9/t0.html", "file:///tmp/%C3%A9t%C3%A9/t0.html"},
      {"/az-AZ_09.~$&+,:;=@", "file:///az-AZ_09.~$&+,:;=@"},
      {"/#?%!'()*[]\"<>|^`{}", "file:///%23%3F%25%21%27%28%29%2A%5B%5D%22%3C%3E%7C%5E%60%7B%7D"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(fileURL(path), url) << path;
}

// A stand-in browser: a shell script that finds its --print-to-pdf= target
// and then does what `body` says with it ($out).
std::string standIn(const WorkDir& dir, const std::string& body) {
  // The loop stores the value of the --print-to-pdf= argument in $out before `body` runs.
  std::string path = dir.file("browser");
  writeFile(
      path,
      "#!/bin/sh\n"
      "for arg in \"$@\"; do case \"$arg\" in --print-to-pdf=*) out=\"${arg#--print-to-pdf=}\";;"
      " esac; done\n" +
          body,
      true);
  return path;
}

struct Print {
  // The folder name contains a space and é, so the URL passed to the browser must be encoded, as
  // checked at the end of the next test.
  WorkDir dir = WorkDir::create("folvane-print a\u00E9-");
  std::string html = dir.file("t0.html");
  std::string pdf = dir.file("t0.pdf");
  std::string profile = dir.file("profile");
};

TEST(PrintToPDF, RunsTheBrowserWithItsArgumentsAndTakesANonEmptyPDF) {
  Print print;
  writeFile(print.html, "<p>x</p>");
  std::string browser =
      standIn(print.dir,
              "for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done > \"$0.args\"\n"
              "printf '%%PDF-1.7 made' > \"$out\"\n");
  printToPDF(Deadline(60s), browser, print.html, print.pdf, print.profile);
  EXPECT_EQ(readFile(print.pdf), "%PDF-1.7 made");
  // The arguments must come in this exact order, with the URL last. --no-sandbox is added only
  // when running as root.
  std::string expected =
      "--headless\n--disable-gpu\n--no-first-run\n--no-default-browser-check\n"
      "--disable-extensions\n--disable-sync\n--disable-background-networking\n"
      "--disable-component-update\n--user-data-dir=" +
      print.profile +
      "\n--no-pdf-header-footer\n--print-to-pdf-no-header\n--print-to-pdf=" + print.pdf + "\n" +
      (geteuid() == 0 ? "--no-sandbox\n" : "") + fileURL(print.html) + "\n";
  EXPECT_EQ(readFile(browser + ".args"), expected);
  EXPECT_NE(fileURL(print.html).find("print%20a%C3%A9-"), std::string::npos);
}

TEST(PrintToPDF, JudgesTheRunByThePDFItLeft) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: success
  };
  std::string chatter(400, 'x');
  // Success is judged by a non-empty PDF, not by the exit status: exit 3 with a PDF succeeds, and
  // exit 0 without one fails. The browser's output is trimmed and appended after a space, and only
  // its last 300 characters are kept. In the long row, 293 x's plus "the end" make 300, so "first"
  // and the other x's fall away. With no output, the message ends in a bare space.
  const Case cases[] = {
      {"failed but wrote a PDF", "printf '%%PDF' > \"$out\"; exit 3\n", ""},
      {"no PDF, exit 0", "echo '  starting  '\n",
       "the print engine failed: no PDF was produced starting"},
      {"empty PDF", ": > \"$out\"\n", "the print engine failed: no PDF was produced "},
      {"no PDF, exit 2, long output",
       "echo first; printf '" + chatter + "the end\\n\\n  ' >&2; exit 2\n",
       "the print engine failed: exit status 2 " + chatter.substr(0, 293) + "the end"},
      {"killed by a signal", "kill -9 $$\n", "the print engine failed: ended by a signal "},
  };
  for (const Case& c : cases) {
    Print print;
    writeFile(print.html, "<p>x</p>");
    std::string browser = standIn(print.dir, c.body);
    try {
      printToPDF(Deadline(60s), browser, print.html, print.pdf, print.profile);
      EXPECT_EQ(c.error, "") << c.what;
    } catch (const Error& failure) {
      // Compares message() rather than what(), so only the message text is checked.
      EXPECT_EQ(failure.message(), c.error) << c.what;
    }
  }
}

TEST(PrintToPDF, ABrowserThatCantStartIsAFailure) {
  Print print;
  try {
    printToPDF(Deadline(60s), print.dir.file("no-browser"), print.html, print.pdf, print.profile);
    FAIL() << "printed";
  } catch (const Error& failure) {
    // The start failure reads like the other failures, with the system's reason after the path and
    // a trailing space for the empty output.
    EXPECT_EQ(failure.message(), "the print engine failed: couldn't start " +
                                     print.dir.file("no-browser") + ": No such file or directory ");
  }
}

using testing_process::notRunning;

TEST(PrintToPDF, AHangingBrowserIsEndedWithItsChildrenAtTheEarlierLimit) {
  struct Case {
    const char* what;
    std::chrono::milliseconds requestTime;
    std::chrono::milliseconds printTime;
  };
  // Each row makes one limit 700ms and the other long, so the earlier limit must be the one that
  // ends the run whichever it is.
  const Case cases[] = {
      {"the request's deadline", 700ms, 180s},
      {"the print's own limit", 60s, 700ms},
  };
  for (const Case& c : cases) {
    Print print;
    writeFile(print.html, "<p>x</p>");
    // Half a PDF, a helper process of its own, and then no end.
    std::string browser = standIn(print.dir,
                                  "printf '%%PDF-1.7 half' > \"$out\"\n"
                                  "sleep 300 & echo $! > \"$0.helper\"\n"
                                  "echo $$ > \"$0.pid\"\n"
                                  "exec sleep 300\n");
    auto start = std::chrono::steady_clock::now();
    try {
      printToPDF(Deadline(c.requestTime), browser, print.html, print.pdf, print.profile,
                 c.printTime);
      ADD_FAILURE() << c.what << ": printed";
    } catch (const Error& failure) {
      EXPECT_EQ(failure.message(), "the print engine took too long") << c.what;
    }
    // Finishing well under the 300-second sleeps shows that printToPDF did not wait for the
    // browser to exit on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
    for (const char* file : {".helper", ".pid"}) {
      std::string pid = readFile(browser + file);
      ASSERT_FALSE(pid.empty()) << c.what;
      // The background helper must end as well as the browser. notRunning also counts a zombie as
      // ended.
      EXPECT_TRUE(notRunning(std::stoi(pid))) << c.what << file;
    }
  }
}

}  // namespace
}  // namespace folvane
