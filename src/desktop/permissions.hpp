#pragma once
// The web views' permission requests. There is no system prompt on Linux: the program asks
// itself. Only a media request that the program's rule lets ask is put to the user; every
// other request (notifications, location, the clipboard, ...) is refused.
#include <webkit2/webkit2.h>

#include <functional>

#include "desktop/alert_text.hpp"

namespace tolvane::desktop {

// `mayAsk(audio, video)` decides whether a media request is put to the user with `prompt`,
// whose last button allows. Always handles the request (the signal's answer).
bool answerPermissionRequest(WebKitPermissionRequest* request,
                             const std::function<bool(bool audio, bool video)>& mayAsk,
                             AlertText prompt);

}  // namespace tolvane::desktop
