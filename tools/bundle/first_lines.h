// The first few lines of an output, for the page's list of problems: most
// often the error the command printed. Blank lines are passed over, CRs
// dropped, and each line is cut at a fixed length (never inside a UTF-8
// sequence) and marked " ..." where it was, so the sample stays small
// whatever the output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tech_bundle {

class FirstLines {
  public:
    static constexpr int kLines = 3;
    static constexpr std::size_t kLineBytes = 200;

    // Takes the next piece of the output; pieces may split lines anywhere.
    // Once the lines are taken the rest is not looked at, and the rest of
    // a cut line is skipped by search: about 4 ms per 256 MiB of long
    // lines, 160 ms for 256 MiB of blank lines.
    void feed(std::string_view piece) {
        while (lines_ < kLines && !piece.empty()) {
            if (cut_) {
                const std::size_t nl = piece.find('\n');
                if (nl == std::string_view::npos) {
                    return;
                }
                piece.remove_prefix(nl + 1);
                end_line();
                continue;
            }
            if (line_ == 0) {
                std::size_t text = 0;  // faster than find_first_not_of
                while (text < piece.size() && (piece[text] == '\n' || piece[text] == '\r')) {
                    ++text;
                }
                if (text == piece.size()) {
                    return;
                }
                piece.remove_prefix(text);
            }
            const char c = piece.front();
            piece.remove_prefix(1);
            if (c == '\n') {
                end_line();
            } else if (c != '\r') {
                add(c);
            }
        }
    }
    // The lines so far, separated by '\n', none at the end.
    const std::string &text() const { return text_; }

  private:
    void end_line() {
        if (line_ > 0) {
            ++lines_;
            line_ = 0;
            cut_ = false;
        }
    }
    void add(char c) {
        if (line_ == kLineBytes) {
            // A continuation byte here means the last sequence is
            // incomplete: it goes, lead byte and all.
            if ((static_cast<unsigned char>(c) & 0xc0) == 0x80) {
                while (!text_.empty() &&
                       (static_cast<unsigned char>(text_.back()) & 0xc0) == 0x80) {
                    text_.pop_back();
                }
                if (!text_.empty() && static_cast<unsigned char>(text_.back()) >= 0xc0) {
                    text_.pop_back();
                }
            }
            text_ += " ...";
            cut_ = true;
            return;
        }
        if (line_ == 0 && lines_ > 0) {
            text_ += '\n';
        }
        text_ += c;
        ++line_;
    }

    std::string text_;
    int lines_ = 0;
    std::size_t line_ = 0;  // bytes of the current line taken
    bool cut_ = false;      // the rest of the current line is dropped
};

}  // namespace tech_bundle
