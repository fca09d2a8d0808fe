// Outside text as the operator commands print it: every string a record or a
// trace buffer holds goes through the platform's one escaping
// (cext_escape_controls), so nothing it holds can drive the terminal. The
// escaped text lives in the object: a short one inline, a longer one on the
// heap (cut to what fits inline if that allocation fails). Not copyable; use
// it within the statement that prints, e.g. printf("%s", SafeText(s).get()).
#ifndef IXO_DISPLAY_SAFE_TEXT_H
#define IXO_DISPLAY_SAFE_TEXT_H

#include <cstddef>

namespace ixo_display {

class SafeText {
  public:
    // A null text stays null, so that callers keep their own "N.A".
    explicit SafeText(const char *text) noexcept;
    ~SafeText();
    SafeText(const SafeText &) = delete;
    SafeText &operator=(const SafeText &) = delete;

    const char *get() const noexcept { return text_; }

  private:
    char inline_[256];
    char *heap_ = nullptr;
    const char *text_ = nullptr;
};

} // namespace ixo_display

#endif
