#include "placement/placement_store.hpp"

#include "shell/thread_check.hpp"

#include <algorithm>
#include <cstdint>

namespace velmora::placement {

namespace {

using shell::Monitor;
using shell::Window;

bool has(uint32_t flags, uint32_t bit) {
    return (flags & bit) != 0;
}

bool inside(const Monitor& monitor, int64_t x, int64_t y) {
    const int64_t left = monitor.position.x;
    const int64_t top = monitor.position.y;
    const int64_t right = left + static_cast<int64_t>(monitor.size.width);
    const int64_t bottom = top + static_cast<int64_t>(monitor.size.height);
    return x >= left && x < right && y >= top && y < bottom;
}

// Whether any corner of the saved rectangle lies on the monitor: a window partly on screen can
// still be grabbed and moved, one wholly off every monitor cannot.
bool any_corner_on(const Monitor& monitor, const WindowPlacement& record) {
    const int64_t left = record.x;
    const int64_t top = record.y;
    const int64_t right = left + static_cast<int64_t>(record.width);
    const int64_t bottom = top + static_cast<int64_t>(record.height);
    return inside(monitor, left, top) || inside(monitor, right, top) ||
           inside(monitor, left, bottom) || inside(monitor, right, bottom);
}

// Where the window system keeps positions to itself, positions are neither read nor applied, so
// a place recorded under another window system survives untouched.
uint32_t usable_flags(const Window& window, uint32_t flags) {
    return window.has_global_position() ? flags : flags & ~PlacementFlags::kPosition;
}

// A query whose failure counts as "no", for the notification handlers that must not stop on it.
bool answer_or_no(const Result<bool>& answer) {
    return answer.ok() && answer.value();
}

Result<uint32_t> check_flags(uint64_t flags) {
    if (flags > PlacementFlags::kAll)
        return make_error("Invalid state flags bits: " + std::to_string(flags));
    return static_cast<uint32_t>(flags);
}

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& problem) {
    return "invalid args `" + key + "` for command `" + command + "`: " + problem;
}

Result<uint64_t> decode_flags(const nlohmann::json& args, const std::string& command) {
    if (!args.is_object())
        return PlacementFlags::kAll;
    auto it = args.find(commands::kFlagsArg);
    if (it == args.end() || it->is_null())
        return PlacementFlags::kAll;
    // A value built in code may hold a non-negative number as signed.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0))
        return it->get<uint64_t>();
    const std::string found = it->is_number_integer() ? "a negative number" : it->type_name();
    return make_error(
        invalid_args(commands::kFlagsArg, command, "expected an unsigned integer, found " + found));
}

Result<std::string> decode_label(const nlohmann::json& args, const std::string& command) {
    auto it = args.is_object() ? args.find(commands::kLabelArg) : args.end();
    if (!args.is_object() || it == args.end())
        return make_error(
            invalid_args(commands::kLabelArg, command,
                         "command " + command + " missing required key " + commands::kLabelArg));
    if (!it->is_string())
        return make_error(invalid_args(commands::kLabelArg, command,
                                       std::string("expected a string, found ") + it->type_name()));
    return it->get<std::string>();
}

nlohmann::json null_value() {
    return nlohmann::json(nullptr);
}

// The window's switches that are recorded as they are, whatever its geometry.
Result<void> read_switches(const Window& window, WindowPlacement& record, uint32_t flags) {
    if (has(flags, PlacementFlags::kFullscreen)) {
        auto fullscreen = window.is_fullscreen();
        VELMORA_TRY(fullscreen);
        record.fullscreen = *fullscreen;
    }
    if (has(flags, PlacementFlags::kDecorations)) {
        auto decorated = window.is_decorated();
        VELMORA_TRY(decorated);
        record.decorated = *decorated;
    }
    if (has(flags, PlacementFlags::kVisible)) {
        auto visible = window.is_visible();
        VELMORA_TRY(visible);
        record.visible = *visible;
    }
    return success();
}

} // namespace

std::optional<shell::PhysicalSize> restorable_size(shell::PhysicalSize saved,
                                                   shell::PhysicalSize minimum,
                                                   const std::vector<Monitor>& monitors) {
    if (saved.width == 0 || saved.height == 0)
        return std::nullopt;
    const Monitor* largest = nullptr;
    for (const Monitor& monitor : monitors) {
        const uint64_t area = uint64_t{monitor.size.width} * monitor.size.height;
        if (!largest || area > uint64_t{largest->size.width} * largest->size.height)
            largest = &monitor;
    }
    shell::PhysicalSize size = saved;
    if (largest && largest->size.width > 0 && largest->size.height > 0) {
        size.width = std::min(size.width, largest->size.width);
        size.height = std::min(size.height, largest->size.height);
    }
    // The minimum wins over the screen: the window could not be made smaller anyway.
    size.width = std::max(size.width, minimum.width);
    size.height = std::max(size.height, minimum.height);
    return size;
}

PlacementStore::PlacementStore(FolderResolver folder, UiThreadCheck on_ui_thread)
    : m_folder(std::move(folder)), m_on_ui_thread(std::move(on_ui_thread)) {}

void PlacementStore::expect_ui_thread(const char* entry) const {
    if (m_on_ui_thread)
        shell::require_main_thread(entry, m_on_ui_thread);
}

void PlacementStore::load() {
    auto folder = m_folder ? m_folder() : Result<std::filesystem::path>(make_error("no folder"));
    PlacementCache loaded;
    if (folder) {
        if (auto read = read_placement_file(*folder))
            loaded = std::move(read.value());
    }
    std::lock_guard lock(m_cache_mutex);
    m_cache = std::move(loaded);
}

void PlacementStore::on_window_created(Window& window) {
    expect_ui_thread("PlacementStore::on_window_created");
    (void)restore(window, PlacementFlags::kAll);
    // Even a window whose placement could not be read gets an entry, so its later notifications
    // and its close are recorded.
    std::lock_guard lock(m_cache_mutex);
    m_cache.try_emplace(window.label());
}

Result<void> PlacementStore::restore(Window& window, uint32_t flags) {
    expect_ui_thread("PlacementStore::restore");
    flags = usable_flags(window, flags);
    std::lock_guard guard(m_restore_guard);
    std::lock_guard lock(m_cache_mutex);

    auto it = m_cache.find(window.label());
    if (it != m_cache.end() && it->second != WindowPlacement{}) {
        const WindowPlacement record = it->second;
        if (has(flags, PlacementFlags::kDecorations))
            VELMORA_TRY(window.set_decorations(record.decorated));
        if (has(flags, PlacementFlags::kPosition)) {
            auto monitors = window.available_monitors();
            VELMORA_TRY(monitors);
            // A maximized window goes back to the monitor it was maximized on, whose corner
            // test still uses the maximized rectangle.
            const shell::PhysicalPosition target =
                record.maximized ? shell::PhysicalPosition{record.prev_x, record.prev_y}
                                 : shell::PhysicalPosition{record.x, record.y};
            for (const Monitor& monitor : monitors.value()) {
                if (any_corner_on(monitor, record))
                    VELMORA_TRY(window.set_position(target));
            }
        }
        if (has(flags, PlacementFlags::kSize)) {
            auto minimum = window.min_inner_size();
            VELMORA_TRY(minimum);
            auto monitors = window.available_monitors();
            VELMORA_TRY(monitors);
            // A damaged record is repaired in the cache too, so the next save does not write it
            // back.
            if (auto size = restorable_size({record.width, record.height}, *minimum, *monitors)) {
                VELMORA_TRY(window.set_size(*size));
                it->second.width = size->width;
                it->second.height = size->height;
            } else if (auto present = window.inner_size();
                       present && present->width > 0 && present->height > 0) {
                it->second.width = present->width;
                it->second.height = present->height;
            }
        }
        if (has(flags, PlacementFlags::kMaximized) && record.maximized)
            VELMORA_TRY(window.maximize());
        // Full-screen is recorded but never reopened: it belongs to a page element of the last
        // run, which the new page does not have, so the user could not leave it.
        if (has(flags, PlacementFlags::kFullscreen))
            VELMORA_TRY(window.set_fullscreen(false));
        if (has(flags, PlacementFlags::kVisible) && record.visible) {
            VELMORA_TRY(window.show());
            VELMORA_TRY(window.set_focus());
        }
        return success();
    }

    WindowPlacement record;
    if (has(flags, PlacementFlags::kSize)) {
        auto size = window.inner_size();
        VELMORA_TRY(size);
        record.width = size->width;
        record.height = size->height;
    }
    if (has(flags, PlacementFlags::kPosition)) {
        auto position = window.outer_position();
        VELMORA_TRY(position);
        record.x = position->x;
        record.y = position->y;
    }
    if (has(flags, PlacementFlags::kMaximized)) {
        auto maximized = window.is_maximized();
        VELMORA_TRY(maximized);
        record.maximized = *maximized;
    }
    VELMORA_TRY(read_switches(window, record, flags));
    m_cache[window.label()] = record;
    if (has(flags, PlacementFlags::kVisible)) {
        VELMORA_TRY(window.show());
        VELMORA_TRY(window.set_focus());
    }
    return success();
}

Result<void> PlacementStore::update(Window& window, WindowPlacement& record, uint32_t flags) {
    flags = usable_flags(window, flags);
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    if (has(flags,
            PlacementFlags::kMaximized | PlacementFlags::kSize | PlacementFlags::kPosition)) {
        auto answer = window.is_maximized();
        VELMORA_TRY(answer);
        maximized = *answer;
    }
    if (has(flags, PlacementFlags::kSize | PlacementFlags::kPosition)) {
        auto answer = window.is_minimized();
        VELMORA_TRY(answer);
        minimized = *answer;
        auto full = window.is_fullscreen();
        VELMORA_TRY(full);
        fullscreen = *full;
    }

    if (has(flags, PlacementFlags::kMaximized))
        record.maximized = maximized;
    VELMORA_TRY(read_switches(window, record, flags));

    // A maximized, minimized or full-screen window's geometry is not the one to come back to; the
    // last normal one was recorded by the notifications.
    if (maximized || minimized || fullscreen)
        return success();
    if (has(flags, PlacementFlags::kSize)) {
        auto size = window.inner_size();
        VELMORA_TRY(size);
        // An unmapped window reports 0 x 0, which would reopen it invisible.
        if (size->width > 0 && size->height > 0) {
            record.width = size->width;
            record.height = size->height;
        }
    }
    if (has(flags, PlacementFlags::kPosition)) {
        auto position = window.outer_position();
        VELMORA_TRY(position);
        record.x = position->x;
        record.y = position->y;
    }
    return success();
}

void PlacementStore::on_window_event(Window& window, const shell::WindowEvent& event) {
    expect_ui_thread("PlacementStore::on_window_event");
    switch (event.kind) {
    case shell::WindowEventKind::Resized:
        on_resized(window, event.size);
        return;
    case shell::WindowEventKind::Moved:
        on_moved(window, event.position);
        return;
    case shell::WindowEventKind::CloseRequested: {
        std::lock_guard lock(m_cache_mutex);
        auto it = m_cache.find(window.label());
        if (it != m_cache.end())
            (void)update(window, it->second, PlacementFlags::kAll);
        return;
    }
    default:
        return;
    }
}

void PlacementStore::on_resized(Window& window, shell::PhysicalSize size) {
    // Resizes caused by applying a placement must not overwrite the placement being applied.
    if (m_restore_guard.held())
        return;
    if (answer_or_no(window.is_minimized()) || answer_or_no(window.is_maximized()) ||
        answer_or_no(window.is_fullscreen()))
        return;
    std::lock_guard lock(m_cache_mutex);
    auto it = m_cache.find(window.label());
    if (it == m_cache.end())
        return;
    it->second.width = size.width;
    it->second.height = size.height;
}

void PlacementStore::on_moved(Window& window, shell::PhysicalPosition position) {
    if (m_restore_guard.held() || !window.has_global_position())
        return;
    // Maximized is deliberately not asked: the move that maximizing causes must be recorded so
    // that prev_x/prev_y keep the position from before it. Full-screen is never reopened, so its
    // corner is no place to come back to.
    if (answer_or_no(window.is_minimized()) || answer_or_no(window.is_fullscreen()))
        return;
    std::lock_guard lock(m_cache_mutex);
    auto it = m_cache.find(window.label());
    if (it == m_cache.end())
        return;
    // Window systems repeat the position with other configuration changes (a window mapped
    // already maximized reports the spot it was maximized at). That is no move, and taking it for
    // one would overwrite the position from before maximizing.
    if (it->second.x == position.x && it->second.y == position.y)
        return;
    it->second.prev_x = it->second.x;
    it->second.prev_y = it->second.y;
    it->second.x = position.x;
    it->second.y = position.y;
}

Result<void> PlacementStore::save(const WindowLookup& lookup, uint32_t flags) {
    expect_ui_thread("PlacementStore::save");
    if (!m_folder)
        return make_error("no configuration folder");
    auto folder = m_folder();
    VELMORA_TRY(folder);

    PlacementCache to_write;
    {
        std::lock_guard lock(m_cache_mutex);
        for (auto& [label, record] : m_cache) {
            if (auto window = lookup ? lookup(label) : nullptr)
                VELMORA_TRY(update(*window, record, flags));
        }
        to_write = m_cache;
    }
    return write_placement_file(*folder, to_write);
}

Result<void> PlacementStore::save_window_state(const WindowLookup& lookup, uint64_t flags) {
    expect_ui_thread("PlacementStore::save_window_state");
    auto checked = check_flags(flags);
    VELMORA_TRY(checked);
    return save(lookup, *checked);
}

Result<void> PlacementStore::restore_state(const WindowLookup& lookup, const std::string& label,
                                           uint64_t flags) {
    expect_ui_thread("PlacementStore::restore_state");
    auto checked = check_flags(flags);
    VELMORA_TRY(checked);
    auto window = lookup ? lookup(label) : nullptr;
    if (!window)
        return make_error("Couldn't find window with label: " + label);
    return restore(*window, *checked);
}

PlacementCache PlacementStore::snapshot() const {
    std::lock_guard lock(m_cache_mutex);
    return m_cache;
}

bool handle_placement_command(const std::shared_ptr<PlacementStore>& store,
                              const std::string& command, const nlohmann::json& args,
                              WindowLookup lookup, const UiDispatcher& post_to_ui,
                              std::function<void(Result<nlohmann::json>)> done) {
    using Outcome = Result<nlohmann::json>;
    auto to_outcome = [](Result<void> result) -> Outcome {
        VELMORA_TRY(result);
        return null_value();
    };

    if (command == commands::kFilename) {
        done(nlohmann::json(kPlacementFileName));
        return true;
    }
    if (command == commands::kSaveWindowState) {
        auto flags = decode_flags(args, command);
        if (!flags) {
            done(flags.take_error());
            return true;
        }
        post_to_ui([store, lookup = std::move(lookup), flags = *flags, done = std::move(done),
                    to_outcome] { done(to_outcome(store->save_window_state(lookup, flags))); });
        return true;
    }
    if (command == commands::kRestoreState) {
        auto label = decode_label(args, command);
        if (!label) {
            done(label.take_error());
            return true;
        }
        auto flags = decode_flags(args, command);
        if (!flags) {
            done(flags.take_error());
            return true;
        }
        post_to_ui([store, lookup = std::move(lookup), label = std::move(label.value()),
                    flags = *flags, done = std::move(done),
                    to_outcome] { done(to_outcome(store->restore_state(lookup, label, flags))); });
        return true;
    }
    return false;
}

} // namespace velmora::placement
