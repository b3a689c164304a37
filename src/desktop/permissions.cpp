/*
 * Answers WebKit permission requests. Non-media requests, and media requests the caller's rule
 * rejects, are denied at once. Any other request is handed to an idle callback, which shows the
 * prompt and allows the request only when the last button is chosen.
 */
#include "desktop/permissions.hpp"

#include <memory>

#include "desktop/alert.hpp"

namespace tolvane::desktop {

bool answerPermissionRequest(WebKitPermissionRequest* request,
                             const std::function<bool(bool audio, bool video)>& mayAsk,
                             AlertText prompt) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        webkit_permission_request_deny(request);
        return true;
    }
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (!mayAsk(webkit_user_media_permission_is_for_audio_device(media),
                webkit_user_media_permission_is_for_video_device(media))) {
        webkit_permission_request_deny(request);
        return true;
    }
    // Asked once the signal's handler has returned, so WebKit is not held inside it.
    struct Pending {
        WebKitPermissionRequest* request;
        AlertText prompt;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            // With buttons {"Deny", "Allow"}, allow is 1, the index showAlert must return for the
            // request to be allowed.
            const int allow = static_cast<int>(pending->prompt.buttons.size()) - 1;
            if (showAlert(pending->prompt) == allow)
                webkit_permission_request_allow(pending->request);
            else
                webkit_permission_request_deny(pending->request);
            // Drops the reference taken when scheduling, which kept the request alive until it was
            // answered.
            g_object_unref(pending->request);
            return G_SOURCE_REMOVE;
        },
        new Pending{WEBKIT_PERMISSION_REQUEST(g_object_ref(request)), std::move(prompt)});
    return true;
}

}  // namespace tolvane::desktop
