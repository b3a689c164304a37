#pragma once
// Reading what a page hands over, and the script that keeps embedded frames from reaching
// the program: WebKitGTK says neither which frame sent a script message nor which one asks
// for the microphone.
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "desktop/script_value.hpp"

namespace tolvane::desktop {

ScriptValue readScriptValue(JSCValue* value);

// A script for every frame, at document start: in an embedded frame, the named message
// handlers' postMessage and getUserMedia become calls that do nothing (the media request is
// refused), and cannot be put back. The caller owns the reference.
WebKitUserScript* frameGuardScript(const std::vector<std::string>& handlerNames);

}  // namespace tolvane::desktop
