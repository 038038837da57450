#pragma once

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/page_message.hpp"
#include "shell/window.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::shell {

// What a backend and its windows may ask of the portable core, and all of it: the toolkit's
// events, reported on the main thread, and the little the toolkit side must read. The core hands
// it to its backend once, in Backend::attach; nothing else of the core is reachable from there.
class CorePort {
  public:
    // A page-to-program call made in a window. The access policy judges it by its command name
    // and its frame's origin before a byte of its arguments is parsed. `responder` is settled on
    // the main thread, and only while the window still holds the calling document, so the
    // backend sends the answer as it comes.
    virtual void handle_page_call(const std::string& window_label, const PageMessage& message,
                                  Responder responder) = 0;
    // Whether the page may drive its window (drag regions and the like).
    virtual bool page_may_control_window(const std::string& window_label,
                                         const std::string& page_origin) const = 0;
    virtual void handle_window_event(const std::string& label, const WindowEvent& event) = 0;
    virtual void handle_window_destroyed(const std::string& label) = 0;
    // The window's top frame committed a load: until a document says which one it is, no
    // document of the window hears events. A document that the back/forward cache brings back
    // keeps its listeners; listeners of a backend that names no documents are dropped here.
    virtual void handle_document_changed(const std::string& label) = 0;
    // The document `document` is the one on screen in the window: new, or back from the cache.
    virtual void handle_document_shown(const std::string& label, const std::string& document) = 0;
    // The document `document` was unloaded for good: its listeners go with it.
    virtual void handle_document_gone(const std::string& label, const std::string& document) = 0;
    // The session is ending under the program (logoff, shutdown): what the services keep is
    // written now, as it stands.
    virtual void persist_state() = 0;
    // Any thread: queues `job` for the main thread.
    virtual void run_on_main(std::function<void()> job) = 0;
    // Opens a window as the program's own flows do (an automation session's new window).
    virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;

    virtual const config::AppConfiguration& config() const = 0;
    virtual const std::vector<std::string>& args() const = 0;

  protected:
    ~CorePort() = default;
};

} // namespace velmora::shell
