/* quarn: publish, show, list and remove system-database items from the
 * command line. Records are written and shown in their JSON form
 * (record_json.h) under one of the sixteen compiled-in record types; items
 * read without a type are shown as a hex dump, since an item may hold any
 * bytes. Usage errors exit with status 2, failures with 1. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "record_descriptors.h"

namespace {

// Goes to standard output when asked for with --help, and to standard error after a usage error.
void usage(FILE *to)
{
    std::fputs("usage: quarn set PATH TYPE FILE.json   store a record of TYPE read from FILE.json\n"
               "                                       (\"-\": standard input)\n"
               "       quarn get PATH [TYPE]           show an item: as JSON when TYPE is given,\n"
               "                                       else as a hex dump of its bytes\n"
               "       quarn list [PREFIX]             paths that start with PREFIX (default \"/\"),\n"
               "                                       each with its kind and length in bytes\n"
               "       quarn delete PATH               remove an item\n"
               "       quarn --help                    this text and the record types\n"
               "PATH and PREFIX are absolute (they start with \"/\"). The database is $QUARN_DB,\n"
               "else $XDG_STATE_HOME/quarn/quarn.db, else $HOME/.local/state/quarn/quarn.db;\n"
               "set creates it when missing.\n",
               to);
}

void types(FILE *to)
{
    std::fputs("record types:", to);
    // The table ends with a null pointer, so the walk needs no count.
    for (const qob_descriptor *const *d = ixo_record_descriptors; *d != nullptr; ++d)
        std::fprintf(to, " %s", (*d)->name);
    std::fputs("\n", to);
}

// Returns the exit status, so main can report and leave in one statement.
int usage_error(const std::string &why)
{
    std::fprintf(stderr, "quarn: %s\n", why.c_str());
    usage(stderr);
    return 2;
}

// list_items depends on this check: it skips the first character of the prefix, which must
// therefore be there.
bool absolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is recognised only as the sole argument; with anything after it, "--help" is treated as
    // an unknown command.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        usage(stdout);
        types(stdout);
        return 0;
    }
    if (args.empty()) return usage_error("no command");
    // A copy, not a reference, because the erase below shifts the remaining arguments down to
    // start at index 0.
    const std::string command = args[0];
    args.erase(args.begin());
    // The limits are set 3 to 3, get 1 to 2, list 0 to 1 and delete 1 to 1. An unknown command
    // also gets 1 to 1 here, but it is refused before the limits are applied.
    const size_t max_args = command == "set" ? 3 : command == "get" ? 2 : 1;
    const size_t min_args = command == "set" ? 3 : command == "list" ? 0 : 1;
    if (command != "set" && command != "get" && command != "list" && command != "delete")
        return usage_error("unknown command \"" + command + "\"");
    if (args.size() < min_args || args.size() > max_args)
        return usage_error("wrong number of arguments for " + command);
    // Only list can arrive without arguments, so the default "/" applies to it alone.
    const std::string path = args.empty() ? "/" : args[0];
    if (!absolute(path)) return usage_error("\"" + path + "\" is not an absolute path");
    const qob_descriptor *type = nullptr;
    // set always enters this block because it needs three arguments; get enters it only when a
    // type was given.
    if ((command == "set" || command == "get") && args.size() >= 2) {
        type = ixo_record_descriptor(args[1].c_str());
        if (type == nullptr) {
            // Lists the valid type names instead of the whole usage text, with the same exit
            // status 2.
            std::fprintf(stderr, "quarn: unknown record type \"%s\"\n", args[1].c_str());
            types(stderr);
            return 2;
        }
    }
    // type cannot be null here: set always looked one up, and a failed lookup has already
    // returned.
    if (command == "set") return quarn_tool::set_record(path, *type, args[2]);
    // A null type asks get_item for the hex dump.
    if (command == "get") return quarn_tool::get_item(path, type);
    if (command == "list") return quarn_tool::list_items(path);
    // The name check above leaves delete as the only command that gets this far.
    return quarn_tool::delete_item(path);
}
