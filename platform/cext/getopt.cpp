/* _getopt: POSIX option parsing on top of the C library's getopt.
 * The C library permutes operands unless told otherwise; a leading "+" in
 * the option string tells it to stop at the first operand, as POSIX says.
 * The C library still honours a ':' right after that "+" (missing argument
 * gives ':' and no complaint), so the caller's option string keeps its
 * meaning. optarg, optind and opterr stay the C library's own. */
#include <unistd.h>

#include <string>

#include "cext.h"

int _getopt(int argc, char *const argv[], const char *optstring) noexcept
{
    if (optstring == nullptr) return -1;
    try {
        // One buffer per thread, reused: the loop calls this once per option.
        thread_local std::string posix_optstring;
        posix_optstring.assign(1, '+');
        posix_optstring.append(optstring);
        return getopt(argc, argv, posix_optstring.c_str());
    } catch (...) { // the only throw is a failed allocation
        return -1;
    }
}
