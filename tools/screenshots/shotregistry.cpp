#include "tools/screenshots/shotregistry.h"

namespace {

// A function-local table: registrations run during static initialisation, in no
// particular order across files.
std::vector<ShotEntry> &mutableTable()
{
    static std::vector<ShotEntry> table;
    return table;
}

} // namespace

const std::vector<ShotEntry> &shotTable()
{
    return mutableTable();
}

ShotRegistration::ShotRegistration(const char *window, ShotFunction shoot)
{
    mutableTable().push_back({window, shoot});
}
