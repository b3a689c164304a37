#pragma once
// A value the page hands to the program (a script message's body, a script's result) as far
// as the programs read one, apart from JavaScriptCore.
namespace tolvane::desktop {

struct ScriptValue {
    enum class Kind { absent, boolean, number, other };
    Kind kind = Kind::absent;
    bool flag = false;
    double number = 0;
    // True for a script true and for a number equal to 1, as the platform's bridge reads them.
    bool readsTrue() const {
        return (kind == Kind::boolean && flag) || (kind == Kind::number && number == 1.0);
    }
};

}  // namespace tolvane::desktop
