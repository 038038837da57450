#pragma once

#include "core/result.hpp"
#include "placement/placement_file.hpp"
#include "placement/window_placement.hpp"
#include "shell/window.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::placement {

// Finds an open window by label; nullptr when none is open. UI thread only.
using WindowLookup = std::function<std::shared_ptr<shell::Window>(const std::string& label)>;

// Queues a job to run later on the UI thread; callable from any thread.
using UiDispatcher = std::function<void(std::function<void()>)>;

// Answers whether the caller is on the UI thread.
using UiThreadCheck = std::function<bool()>;

// The inner size to give a window for a saved one: none when either side is 0 (a damaged record,
// the window keeps the size it was created with), otherwise the saved size brought within the
// largest monitor and then up to the window's minimum.
std::optional<shell::PhysicalSize> restorable_size(shell::PhysicalSize saved,
                                                   shell::PhysicalSize minimum,
                                                   const std::vector<shell::Monitor>& monitors);

// Held for the whole time a placement is applied. Notifications only ask whether it is held and
// never wait for it; a flag beside the mutex answers that without the undefined behaviour of
// try_lock on a mutex the asking thread may itself own.
class RestoreGuard {
  public:
    void lock() {
        m_mutex.lock();
        m_held.store(true);
    }
    void unlock() {
        m_held.store(false);
        m_mutex.unlock();
    }
    bool held() const { return m_held.load(); }

  private:
    std::mutex m_mutex;
    std::atomic<bool> m_held{false};
};

// The placement cache and everything done to it. Every member that touches a window runs on the
// UI thread: windows are not thread-safe, and since no thread ever waits for the UI thread while
// holding the cache lock or the restore guard, the UI thread can never block on either for long.
// Lock order wherever both are taken: restore guard first, then the cache lock.
class PlacementStore {
  public:
    // With `on_ui_thread`, debug and test builds end the program when a member that touches a
    // window is called from another thread, as the application core does for its own entries.
    explicit PlacementStore(FolderResolver folder, UiThreadCheck on_ui_thread = {});

    // Fills the cache from the file; any failure leaves it empty and the file untouched.
    void load();

    // Applies the window's saved placement (errors ignored) and makes sure it has an entry.
    void on_window_created(shell::Window& window);

    // Records resizes and moves, and reads the whole window when it is asked to close.
    void on_window_event(shell::Window& window, const shell::WindowEvent& event);

    // Reads every open window again and writes the whole cache, closed windows' entries included.
    Result<void> save(const WindowLookup& lookup, uint32_t flags = PlacementFlags::kAll);

    // Applies the saved placement of the window's label, or records the window's present state
    // when there is none.
    Result<void> restore(shell::Window& window, uint32_t flags);

    // The commands of the service's namespace, after their arguments have been decoded.
    Result<void> save_window_state(const WindowLookup& lookup, uint64_t flags);
    Result<void> restore_state(const WindowLookup& lookup, const std::string& label,
                               uint64_t flags);

    PlacementCache snapshot() const;

  private:
    Result<void> update(shell::Window& window, WindowPlacement& record, uint32_t flags);
    void on_resized(shell::Window& window, shell::PhysicalSize size);
    void on_moved(shell::Window& window, shell::PhysicalPosition position);

    void expect_ui_thread(const char* entry) const;

    FolderResolver m_folder;
    UiThreadCheck m_on_ui_thread;
    RestoreGuard m_restore_guard;
    mutable std::mutex m_cache_mutex;
    PlacementCache m_cache;
};

namespace commands {
inline constexpr const char* kNamespace = "window-state";
inline constexpr const char* kSaveWindowState = "save_window_state";
inline constexpr const char* kRestoreState = "restore_state";
inline constexpr const char* kFilename = "filename";
inline constexpr const char* kFlagsArg = "flags";
inline constexpr const char* kLabelArg = "label";
} // namespace commands

// Serves one command of the namespace, named without the namespace. The work runs as a job on the
// UI thread, and `done` is called there exactly once. Returns false, without calling `done`, for a
// name the namespace does not have.
bool handle_placement_command(const std::shared_ptr<PlacementStore>& store,
                              const std::string& command, const nlohmann::json& args,
                              WindowLookup lookup, const UiDispatcher& post_to_ui,
                              std::function<void(Result<nlohmann::json>)> done);

} // namespace velmora::placement
