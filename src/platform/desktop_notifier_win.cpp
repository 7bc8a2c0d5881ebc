#include "platform/desktop_notifier.h"

namespace tirvo {

// Windows shows a tray icon's messages as its notifications (toasts on Windows 10 and later):
// the shell shows them through its own tray icon, and there is no service to talk to here.
std::unique_ptr<DesktopNotifier> DesktopNotifier::system(QObject *)
{
    return nullptr;
}

} // namespace tirvo
