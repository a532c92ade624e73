// The stdout line protocol: which lines are acted on, which are collected.
#include "src/line_protocol.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace urt {
namespace {

// Feeds child output to StdoutLineSplitter and checks the three places a line can end up: a
// progress call, a log call, or the collected text that Finish returns. HandleLine takes one
// complete line, while Append takes chunks cut anywhere and finds the lines itself. Recorder
// stores the calls in the order they come. Its callbacks capture the Recorder's address, so it
// must stay in place and outlive the LineCallbacks made from it.
struct Recorder {
  std::vector<std::pair<int32_t, std::string>> progress;
  std::vector<std::pair<std::string, std::string>> logs;
  LineCallbacks callbacks() {
    LineCallbacks cb;
    cb.on_progress = [this](int32_t p, const std::string& m) { progress.emplace_back(p, m); };
    cb.on_log = [this](const std::string& l, const std::string& m) { logs.emplace_back(l, m); };
    return cb;
  }
};

// The first input carries all six characters at both ends, in mirrored order, and the blank
// between x and y survives because only the ends are cut.
TEST(TrimSpace, RemovesTheSixSpaceCharactersOnly) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rx y\r\f\v\n\t "), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not trimmed
}

TEST(HandleLine, ProtocolTable) {
  struct Case {
    std::string line;
    std::vector<int32_t> progress;  // values reported
    std::vector<std::string> logs;  // "level|message"
    std::string collected;          // what reaches the output
  };
  // A line with a recognised prefix is kept out of the output even when its payload is unusable,
  // so "abc" yields neither a call nor text. Numbers are read from the leading digits, which turns
  // "+7x" into 7. Values outside int32 are rejected, not wrapped: 4294967296 cut to 32 bits would
  // be reported as 0.
  const Case cases[] = {
      {"# VEXA_PROGRESS 40", {40}, {}, ""},
      {"  # VEXA_PROGRESS   50%  ", {50}, {}, ""},
      {"# VEXA_PROGRESS -5", {-5}, {}, ""},
      {"# VEXA_PROGRESS +7x", {7}, {}, ""},
      {"# VEXA_PROGRESS 150", {150}, {}, ""},  // not clamped
      {"# VEXA_PROGRESS abc", {}, {}, ""},
      {"# VEXA_PROGRESS -", {}, {}, ""},
      {"# VEXA_PROGRESS 2147483647", {2147483647}, {}, ""},
      {"# VEXA_PROGRESS -2147483648", {-2147483648LL}, {}, ""},
      {"# VEXA_PROGRESS 2147483648", {}, {}, ""},
      {"# VEXA_PROGRESS 99999999999999999999", {}, {}, ""},
      {"# VEXA_PROGRESS", {}, {}, "# VEXA_PROGRESS\n"},  // no blank after the name
      {"# vexa_progress 10", {}, {}, "# vexa_progress 10\n"},
      {"#VEXA_PROGRESS 10", {}, {}, "#VEXA_PROGRESS 10\n"},
      {"# VEXA_LOG hello  world", {}, {"INFO|hello  world"}, ""},
      {"# VEXA_EVENT {\"type\":\"progress\",\"value\":55}", {55}, {}, ""},
      {"# VEXA_EVENT {\"type\":\"progress\",\"value\":55.5}", {}, {}, ""},
      {"# VEXA_EVENT {\"type\":\"progress\",\"value\":\"55\"}", {}, {}, ""},
      {"# VEXA_EVENT {\"type\":\"progress\",\"value\":4294967296}", {}, {}, ""},
      {"# VEXA_EVENT {\"type\":\"log\",\"level\":\"WARN\",\"message\":\"m\"}", {}, {"WARN|m"}, ""},
      {"# VEXA_EVENT {\"type\":\"log\"}", {}, {"INFO|"}, ""},
      {"# VEXA_EVENT {\"type\":\"log\",\"level\":3}", {}, {}, ""},
      {"# VEXA_EVENT {\"type\":7,\"value\":1}", {}, {}, ""},
      {"# VEXA_EVENT {\"value\":1}", {}, {}, ""},
      {"# VEXA_EVENT [1,2]", {}, {}, ""},
      {"# VEXA_EVENT {\"type\":\"progress\",\"value\":1} trailing", {}, {}, ""},
      {"# VEXA_EVENT {/*c*/\"type\":\"progress\",\"value\":1}", {}, {}, ""},
      {"# VEXA_EVENT not json", {}, {}, ""},
      {"   ", {}, {}, ""},
      {"", {}, {}, ""},
      {"  plain line  ", {}, {}, "  plain line  \n"},  // collected as received
  };
  for (const Case& c : cases) {
    // Each case gets its own recorder and splitter, so text collected for one line cannot show up
    // in the next comparison.
    Recorder rec;
    LineCallbacks cb = rec.callbacks();
    StdoutLineSplitter splitter;
    splitter.HandleLine(c.line, cb);
    std::vector<int32_t> progress;
    for (auto& [p, m] : rec.progress) {
      progress.push_back(p);
      // Both the PROGRESS form and the EVENT form report the same fixed message.
      EXPECT_EQ(m, "running") << c.line;
    }
    std::vector<std::string> logs;
    for (auto& [l, m] : rec.logs) logs.push_back(l + "|" + m);
    EXPECT_EQ(progress, c.progress) << c.line;
    EXPECT_EQ(logs, c.logs) << c.line;
    EXPECT_EQ(splitter.Finish(), c.collected) << c.line;
  }
}

TEST(HandleLine, EmptyCallbacksStillKeepProtocolLinesOut) {
  // No callback is set here. The lines must still be recognised and swallowed, so filtering may
  // not depend on somebody listening.
  LineCallbacks none;
  StdoutLineSplitter splitter;
  splitter.HandleLine("# VEXA_PROGRESS 10", none);
  splitter.HandleLine("# VEXA_LOG x", none);
  splitter.HandleLine("# VEXA_EVENT {\"type\":\"log\"}", none);
  splitter.HandleLine("kept", none);
  EXPECT_EQ(splitter.Finish(), "kept\n");
}

// The cuts fall inside "second" and inside the protocol prefix, so both must be joined before they
// are judged. "second\r\r\n" loses one carriage return and keeps the other, the two blank lines
// vanish, and the unfinished "last" is collected with a line feed added.
TEST(StdoutLineSplitter, SplitsAcrossChunksAndDropsOneCarriageReturn) {
  Recorder rec;
  LineCallbacks cb = rec.callbacks();
  StdoutLineSplitter splitter;
  const std::string text = "first\r\nsec";
  splitter.Append(text, cb);
  splitter.Append("ond\r\r\n# VEXA_PRO", cb);
  splitter.Append("GRESS 33\r\n\r\n\nlast", cb);
  EXPECT_EQ(splitter.Finish(), "first\nsecond\r\nlast\n");
  // Stops the test when nothing was reported, since the next line reads element 0.
  ASSERT_EQ(rec.progress.size(), 1u);
  EXPECT_EQ(rec.progress[0].first, 33);
  // Finish hands the output over once.
  EXPECT_EQ(splitter.Finish(), "");
}

// A protocol line counts only once its line feed has arrived. The cut-off rest could be half a
// number, so Finish neither reports 70 nor collects the text.
TEST(StdoutLineSplitter, UnterminatedLastProtocolLineHasNoEffect) {
  Recorder rec;
  LineCallbacks cb = rec.callbacks();
  StdoutLineSplitter splitter;
  splitter.Append("a\n# VEXA_PROGRESS 70", cb);
  EXPECT_EQ(splitter.Finish(), "a\n");
  EXPECT_TRUE(rec.progress.empty());
}

// The carriage return is dropped only as part of a line ending. Here no line feed follows, so it
// is content and Finish adds its line feed after it.
TEST(StdoutLineSplitter, UnterminatedLastLineKeepsItsCarriageReturn) {
  LineCallbacks none;
  StdoutLineSplitter splitter;
  splitter.Append("x\r", none);
  EXPECT_EQ(splitter.Finish(), "x\r\n");
}

TEST(StdoutLineSplitter, ByteAtATimeMatchesOneAppend) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += (i % 7 == 0) ? "# VEXA_PROGRESS " + std::to_string(i) + "\r\n"
                         : "line " + std::to_string(i) + "\n";
  }
  Recorder whole_rec, bytes_rec;
  LineCallbacks whole_cb = whole_rec.callbacks(), bytes_cb = bytes_rec.callbacks();
  StdoutLineSplitter whole, bytes;
  whole.Append(text, whole_cb);
  // The view points at the loop variable, which is gone after the iteration, so Append has to copy
  // the bytes it keeps for an unfinished line.
  for (char c : text) bytes.Append(std::string_view(&c, 1), bytes_cb);
  EXPECT_EQ(bytes.Finish(), whole.Finish());
  EXPECT_EQ(bytes_rec.progress, whole_rec.progress);
  // The multiples of 7 from 0 to 196 make 28 + 1 = 29 reports. Without this count, two splitters
  // that both reported nothing would pass as equal.
  EXPECT_EQ(whole_rec.progress.size(), 29u);
}

}  // namespace
}  // namespace urt
