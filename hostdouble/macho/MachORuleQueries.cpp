// Which row of the rule table holds for a system and a module, and the words that say why.
#include "MachORuleTable.h"

namespace host::macho {
namespace {

bool rowHolds(const RuleRow &row, const MacSystem &system, uint32_t moduleSdk)
{
    // Both ends are inclusive and a last of 0 leaves the range open: a row of v(15, 4) to v(15, 5)
    // holds for 15.5 but not for 26.
    if (system.version < row.first || (row.last != 0 && system.version > row.last))
        return false;
    switch (row.gate) {
    case Gate::System: return true;
    case Gate::ModuleSdk: return moduleSdk >= row.sdk;
    // Here row.sdk holds an epoch, not a version, so the module's SDK is converted before the two
    // are compared.
    case Gate::ModuleEpoch: return sdkEpoch(moduleSdk, system) >= row.sdk;
    case Gate::SimulatorSdk: return system.simulatorSdk() >= row.sdk;
    }
    return false;
}

} // namespace

// Rows of one rule are alternatives, so one that holds is enough; a rule with no row for the
// system is false.
bool ruleHolds(Rule rule, const MacSystem &system, uint32_t moduleSdk)
{
    for (const RuleRow &row : ruleTable())
        if (row.rule == rule && rowHolds(row, system, moduleSdk))
            return true;
    return false;
}

// Words come from the first row that holds, in table order.
std::string ruleReason(Rule rule, const MacSystem &system, uint32_t moduleSdk)
{
    for (const RuleRow &row : ruleTable()) {
        if (row.rule != rule || !rowHolds(row, system, moduleSdk))
            continue;
        switch (row.gate) {
        case Gate::System: return system.name();
        case Gate::ModuleSdk:
            return system.name() + ", for a module of SDK " + versionName(row.sdk) +
                   " or later; this one records " + versionName(moduleSdk);
        case Gate::ModuleEpoch:
            return system.name() + ", for a module of an SDK of " + epochName(row.sdk) +
                   " or later; this one records " + versionName(moduleSdk) + ", of " +
                   epochName(sdkEpoch(moduleSdk, system));
        case Gate::SimulatorSdk:
            return system.description() + ", strict from SDK " + versionName(row.sdk);
        }
    }
    // Reached when no row holds, so the bare name is no proof that the rule applies.
    return system.name();
}

} // namespace host::macho
