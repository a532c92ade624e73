/*
 * Cuts text into overlapping pieces measured in UTF-8 characters, either at fixed steps or along
 * the text's structure. The structural way feeds parsed blocks in order to one chunker, which
 * gathers them in a buffer under the path and type of the block that started it. A flush turns the
 * buffer into a piece, or joins a short one to the piece before; a new piece leaves its tail as
 * overlap for a later start. Oversized sentences, code and tables go through the fixed windows,
 * and ordinals are assigned last, over the finished list.
 */
#include "vexa/modules/knowledge/core/text/chunking.h"

#include <algorithm>
#include <string_view>

#include "vexa/modules/knowledge/core/text/text_blocks.h"
#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(ChunkOptions);
VEXA_KR_DEFINE_RECORD_MEMBERS(ChunkPiece);

namespace {

constexpr int kMinWindow = 32;
constexpr int kMinMergeFloor = 32;

// Small, zero and negative requests are raised to the least window, so 10 gives 32.
int EffectiveWindow(int max_chars) { return max_chars > kMinWindow ? max_chars : kMinWindow; }

// The result stays below the window, so a step of window minus overlap is at least 1. With a
// window of 100, an overlap of 100 or more becomes 25 and the step 75.
int EffectiveOverlap(int overlap, int window) {
  if (overlap < 0) return 0;
  if (overlap >= window) return window / 4;
  return overlap;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void NumberPieces(std::vector<ChunkPiece>& pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) pieces[i].ordinal = static_cast<int32_t>(i);
}

bool EndsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }

// A terminator's first byte, or one of the full-width terminators.
bool IsTerminator(const std::string& text, size_t begin, size_t end) {
  const char c = text[begin];
  if (c == '.' || c == '!' || c == '?' || c == ':' || c == ';') return true;
  if (end - begin != 3) return false;
  const std::string_view ch(text.data() + begin, 3);
  return ch == "\xE3\x80\x82" || ch == "\xEF\xBC\x81" || ch == "\xEF\xBC\x9B" ||
         ch == "\xEF\xBC\x9F";
}

bool IsCloser(char c) { return c == '"' || c == '\'' || c == ')' || c == ']'; }

// The last `count` characters of `text`.
std::string LastChars(const std::string& text, int count) {
  const std::vector<size_t> starts = Utf8CharStarts(text);
  const size_t n = starts.size() - 1;
  // The starts hold one entry past the last character. For "abcd" and a count of 2, n is 4 and
  // starts[2] leaves "cd".
  if (static_cast<size_t>(count) >= n) return text;
  return text.substr(starts[n - static_cast<size_t>(count)]);
}

// The semantic chunker's state and its three operations (flush, start and
// append), as the pieces are built block by block.
class SemanticChunker {
 public:
  // Half the window caps the merge floor and 32 is its least value: a window of 1000 with
  // min_chars 800 gives 500, and a window of 40 gives 32.
  explicit SemanticChunker(const ChunkOptions& options)
      : window_(EffectiveWindow(options.max_chars)),
        overlap_(EffectiveOverlap(options.overlap, window_)),
        min_(std::max(kMinMergeFloor, std::min(options.min_chars, window_ / 2))),
        section_prefix_(options.section_prefix) {}

  std::vector<ChunkPiece> Run(const std::string& text) {
    const std::vector<TextBlock> blocks = ParseTextBlocks(text);
    if (blocks.empty()) return ChunkFixedWindow(text, window_, overlap_);
    for (const TextBlock& block : blocks) ReadBlock(block);
    if (!buffer_.empty()) Flush(true);
    NumberPieces(out_);
    // A text of rules alone has blocks but yields no piece; the windows then keep its text.
    if (out_.empty()) return ChunkFixedWindow(text, window_, overlap_);
    return std::move(out_);
  }

 private:
  void ReadBlock(const TextBlock& block) {
    switch (static_cast<TextBlockType>(block.type)) {
      case TextBlockType::kRule:
        // The buffer stays open, so text on both sides of a rule can share a piece.
        return;
      case TextBlockType::kHeading:
        ReadHeading(block);
        return;
      case TextBlockType::kList:
      case TextBlockType::kCode:
      case TextBlockType::kTable:
        ReadStructured(block);
        return;
      default:
        ReadBody(block);
        return;
    }
  }

  void ReadHeading(const TextBlock& block) {
    // Closing the buffer at each heading keeps two sections from sharing one. Body text that
    // follows joins the heading, and the piece keeps the type "heading".
    if (!buffer_.empty()) Flush(false);
    Start(block);
    if (!block.text.empty()) AppendBlockText(block.text);
  }

  // Lists are never cut; a code or table block over the budget becomes
  // windows of its own.
  void ReadStructured(const TextBlock& block) {
    const auto type = static_cast<TextBlockType>(block.type);
    const int a = CountUtf8Chars(block.text);
    const int b = CountUtf8Chars(buffer_);
    if (a > window_ && type != TextBlockType::kList) {
      if (!buffer_.empty()) Flush(true);
      AppendWindows(block.text, block.section_path, SemanticTypeName(type));
      // The flush above may have kept the tail of text that comes before these windows; dropping
      // it keeps that tail from reappearing after them.
      carry_.clear();
      return;
    }
    // The 2 is the blank line's two newlines: 60 buffered and 39 new make 101, which is cut at a
    // window of 100.
    if (b > 0 && b + a + 2 > window_) {
      Flush(false);
      Start(block);
    }
    if (buffer_.empty()) Start(block);
    if (!block.text.empty()) AppendBlockText(block.text);
    if (CountUtf8Chars(buffer_) >= window_) Flush(false);
  }

  void ReadBody(const TextBlock& block) {
    const std::vector<std::string> sentences = SplitSentences(block.text);
    if (sentences.empty()) return;
    if (buffer_.empty()) Start(block);
    // The buffer's characters, carried from one sentence to the next while
    // appending keeps the sum exact, instead of counting the growing buffer
    // once per sentence; -1 when it must be counted.
    int counted = -1;
    for (const std::string& sentence : sentences) {
      const int e = CountUtf8Chars(sentence);
      if (e > window_) {
        if (!buffer_.empty()) Flush(false);
        AppendWindows(sentence, block.section_path, "body");
        Start(block);
        counted = -1;
        continue;
      }
      int g = counted >= 0 ? counted : CountUtf8Chars(buffer_);
      // The 1 is the joining space: 80 buffered and 20 new make 101, which is cut at a window of
      // 100. Start may then put overlap into the buffer, so the old count no longer holds.
      if (g > 0 && g + e + 1 > window_) {
        Flush(false);
        Start(block);
        g = -1;
      }
      // Must be read before the buffer grows. A buffer that is a bare E4 byte counts 1 and " a"
      // counts 2, yet joined they count as one three-byte character, so adding would give 3.
      const bool additive = g >= 0 && EndsOnCharacterBoundary(buffer_);
      int added = e;
      if (!buffer_.empty() && !EndsWith(buffer_, '\n')) {
        buffer_ += ' ';
        ++added;
      }
      buffer_ += sentence;
      counted = additive ? g + added : -1;
    }
  }

  // True when no byte of the last three could lead a multi-byte character:
  // then the text's last character ends at its end whatever follows, and the
  // characters of the text with more appended are its own plus those of the
  // appended part.
  static bool EndsOnCharacterBoundary(const std::string& text) {
    // A lead byte calls for at most three more bytes, so one further back is already complete. A
    // finished two-byte character at the end also gives false, which costs only a recount.
    const size_t from = text.size() > 3 ? text.size() - 3 : 0;
    for (size_t i = from; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0xC0 && byte <= 0xF7) return false;
    }
    return true;
  }

  std::string Prefixed(const std::string& path, const std::string& text) const {
    if (!section_prefix_ || path.empty()) return text;
    return "[Section: " + path + "]\n" + text;
  }

  // Fixed windows of an oversized block or sentence, with the block's path,
  // the given type and the section prefix.
  void AppendWindows(const std::string& text, const std::string& path, const char* type) {
    // Each call numbers its windows from 0; Run renumbers all pieces at the end.
    for (ChunkPiece& piece : ChunkFixedWindow(text, window_, overlap_)) {
      piece.section_path = path;
      piece.semantic_type = type;
      if (section_prefix_ && !path.empty()) {
        piece.text = Prefixed(path, piece.text);
        piece.char_count = CountUtf8Chars(piece.text);
      }
      out_.push_back(std::move(piece));
    }
  }

  // Unless forced, text shorter than min_ joins the last piece, if there is one and it is not
  // code. That piece keeps its path and type, and the carry stays as it was.
  void Flush(bool force) {
    std::string t = TrimWhitespace(buffer_);
    buffer_.clear();
    if (t.empty()) return;
    const int count = CountUtf8Chars(t);
    if (!force && count < min_ && !out_.empty() && out_.back().semantic_type != "code") {
      ChunkPiece& last = out_.back();
      last.text += "\n\n";
      last.text += t;
      last.char_count = CountUtf8Chars(last.text);
      return;
    }
    ChunkPiece piece;
    piece.text = Prefixed(path_, t);
    piece.char_count = CountUtf8Chars(piece.text);
    piece.section_path = path_;
    piece.semantic_type = type_;
    out_.push_back(std::move(piece));
    if (overlap_ <= 0) {
      carry_.clear();
    } else {
      // Taken from the text without the section prefix, so the prefix is not repeated inside the
      // next piece.
      carry_ = count > overlap_ ? LastChars(t, overlap_) : t;
    }
  }

  // Headings and code blocks leave the carry for a later start.
  void Start(const TextBlock& block) {
    const auto type = static_cast<TextBlockType>(block.type);
    path_ = block.section_path;
    type_ = SemanticTypeName(type);
    buffer_.clear();
    if (carry_.empty() || type == TextBlockType::kHeading || type == TextBlockType::kCode) return;
    // The carry is used once and set off by a blank line: "abc" becomes "abc" and two newlines.
    buffer_ = carry_;
    if (!EndsWith(buffer_, '\n')) buffer_ += '\n';
    buffer_ += '\n';
    carry_.clear();
  }

  // A blank line separates a block from what the buffer holds.
  void AppendBlockText(const std::string& text) {
    if (!buffer_.empty()) {
      if (!EndsWith(buffer_, '\n')) buffer_ += '\n';
      buffer_ += '\n';
    }
    buffer_ += text;
  }

  // Must stay declared ahead of overlap_ and min_, which are computed from it: members are
  // initialized in declaration order.
  const int window_;
  const int overlap_;
  const int min_;
  const bool section_prefix_;
  std::vector<ChunkPiece> out_;
  std::string buffer_;
  std::string path_;
  std::string type_ = "body";
  std::string carry_;
};

}  // namespace

std::vector<ChunkPiece> ChunkText(const std::string& text, const ChunkOptions& options) {
  const std::string strategy = AsciiLower(options.strategy);
  // Any other name gives the semantic strategy. The fixed one reads only max_chars and overlap.
  if (strategy == "fixed" || strategy == "window" || strategy == "sliding") {
    return ChunkFixedWindow(text, options.max_chars, options.overlap);
  }
  return ChunkSemantic(text, options);
}

std::vector<ChunkPiece> ChunkText(const std::string& text, int max_chars, int overlap) {
  ChunkOptions options;
  options.max_chars = max_chars;
  options.overlap = overlap;
  return ChunkText(text, options);
}

std::vector<ChunkPiece> ChunkFixedWindow(const std::string& text, int window, int overlap) {
  const size_t w = static_cast<size_t>(EffectiveWindow(window));
  const size_t step = w - static_cast<size_t>(EffectiveOverlap(overlap, static_cast<int>(w)));
  const std::vector<size_t> starts = Utf8CharStarts(text);
  const size_t n = starts.size() - 1;
  std::vector<ChunkPiece> pieces;
  if (n == 0) return pieces;
  // With 250 characters, a window of 100 and an overlap of 20, the windows are 0 to 100, 80 to 180
  // and 160 to 250. Stopping at the first window that reaches the end avoids a last piece made of
  // overlap alone.
  for (size_t start = 0;; start += step) {
    const size_t end = std::min(n, start + w);
    std::string piece_text =
        TrimWhitespace(text.substr(starts[start], starts[end] - starts[start]));
    if (!piece_text.empty()) {
      ChunkPiece piece;
      piece.text = std::move(piece_text);
      piece.char_count = static_cast<int32_t>(end - start);
      pieces.push_back(std::move(piece));
    }
    if (end == n) break;
  }
  NumberPieces(pieces);
  return pieces;
}

std::vector<std::string> SplitSentences(const std::string& text) {
  std::vector<std::string> sentences;
  if (text.empty()) return sentences;
  const std::vector<size_t> starts = Utf8CharStarts(text);
  const size_t n = starts.size() - 1;
  auto take = [&](size_t from, size_t to) {
    std::string sentence = TrimWhitespace(text.substr(starts[from], starts[to] - starts[from]));
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
  };
  size_t s = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsTerminator(text, starts[k], starts[k + 1])) continue;
    size_t j = k + 1;
    while (j < n && IsCloser(text[starts[j]])) ++j;
    // Closing quotes and brackets stay with the sentence they end: "(Yes.) No" gives "(Yes.)" and
    // "No". The loop may pass over them again, because none of them is a terminator.
    take(s, j);
    s = j;
  }
  if (s < n) take(s, n);
  return sentences;
}

std::vector<ChunkPiece> ChunkSemantic(const std::string& text, const ChunkOptions& options) {
  return SemanticChunker(options).Run(text);
}

}  // namespace vexa::modules::knowledge
