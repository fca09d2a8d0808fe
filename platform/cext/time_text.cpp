// Millisecond timestamps as the platform's displays print them.
#include "time_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "cext.h"

namespace cext {

char *time_text(int64_t ms, char (&out)[kTimeTextSize]) noexcept
{
    std::memset(out, 0, sizeof out);
    if (ms != 0) {
        const time_t seconds = static_cast<time_t>(ms / 1000);
        const int rest = static_cast<int>(ms % 1000);
        struct tm local;
        if (localtime_r(&seconds, &local)) {
            // The formatter is given one byte less than the buffer, as the
            // rest is appended within the buffer after it.
            const size_t n = std::strftime(out, sizeof out - 1, "%a %Y-%m-%d %H:%M:%S", &local);
            if (n > 0) {
                std::snprintf(out + n, sizeof out - n, ":%03d", rest);
                return out;
            }
        }
    }
    strcpy_s(out, sizeof out, "N.A");
    return out;
}

} // namespace cext
