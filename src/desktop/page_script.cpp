/*
 * Converts JavaScriptCore values into ScriptValue. Builds the user script that, inside embedded
 * frames, replaces the named handlers' postMessage and the media-capture calls with locked no-op
 * versions.
 */
#include "desktop/page_script.hpp"

namespace tolvane::desktop {

ScriptValue readScriptValue(JSCValue* value) {
    ScriptValue read;
    // A null pointer, undefined and JavaScript null all keep the default absent kind.
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return read;
    if (jsc_value_is_boolean(value)) {
        read.kind = ScriptValue::Kind::boolean;
        read.flag = jsc_value_to_boolean(value);
    } else if (jsc_value_is_number(value)) {
        read.kind = ScriptValue::Kind::number;
        read.number = jsc_value_to_double(value);
    } else {
        // Strings, objects and every other type become other, with flag and number left at their
        // defaults.
        read.kind = ScriptValue::Kind::other;
    }
    return read;
}

WebKitUserScript* frameGuardScript(const std::vector<std::string>& handlerNames) {
    std::string names;
    // Builds a list of quoted names joined by commas: {"a", "b"} gives "a", "b". An empty vector
    // gives an empty array literal, so no handler is touched.
    for (const auto& name : handlerNames) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    const std::string source = R"JS(
(function () {
  if (window === window.top) return;
  var fixed = function (object, name, value) {
    try {
      Object.defineProperty(object, name, { value: value, writable: false, configurable: false });
    } catch (e) {}
  };
  try {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers) {
      [)JS" + names + R"JS(].forEach(function (name) {
        var handler = handlers[name];
        if (handler) fixed(Object.getPrototypeOf(handler), "postMessage", function () {});
      });
    }
  } catch (e) {}
  var refuse = function () {
    return Promise.reject(new DOMException("Not allowed in an embedded frame", "NotAllowedError"));
  };
  if (window.MediaDevices) fixed(MediaDevices.prototype, "getUserMedia", refuse);
  if (window.Navigator) {
    fixed(Navigator.prototype, "webkitGetUserMedia", function () {});
    fixed(Navigator.prototype, "getUserMedia", function () {});
  }
})();
)JS";
    // Injected into all frames at document start, so it runs before the page's scripts. The
    // window.top check inside the script limits its effect to embedded frames.
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

}  // namespace tolvane::desktop
