/* The detection service's error table, in the form plok reads: the entries
 * ixo_plok_info (entry k holds code k) and the module record plok_data for
 * module "IXO", number 7902, so that plok_strerror(PLOK_CODE(7902, k)) names
 * the service's codes. Data only: no functions, nothing to initialise. */
#include "../platform/plok/plok.h"

IXO_API const plok_entry ixo_plok_info[7] = {
    {0, "Success"},
    {1, "An invalid argument (perhaps a NULL pointer) was passed"},
    {2, "Not enough memory was available to complete the operation"},
    {3, "INTERNAL ERROR"},
    {4, "Requested entity was not found"},
    {5, "Requested operation was not supported"},
    {6, "Requested module is not Initialised yet"},
};

IXO_API const plok_module plok_data = {
    2, "IXO", 7902, sizeof ixo_plok_info / sizeof ixo_plok_info[0], ixo_plok_info, 1, 1, 0,
};
