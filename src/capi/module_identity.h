// Which module the shared sources serve. They are compiled once and linked
// into both modules, ondulix and ondulix_portable; each module's own source
// file (ondulix.cpp, ondulix_portable.cpp) defines this_module, so each
// module's messages, diagnostics and internal-failure class carry its name.
#pragma once

namespace ondulix {

struct ModuleIdentity {
    // The module's name, as `import` spells it: "ondulix".
    const char *name;
    // The qualified name of its internal-failure class: "ondulix.InternalFailure".
    const char *failure_class;
};

extern const ModuleIdentity this_module;

} // namespace ondulix
