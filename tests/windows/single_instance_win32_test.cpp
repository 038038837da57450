// The Win32 single-copy channel within one process: the hand-over window is on this thread, so
// SendMessageW calls its window procedure directly.

#include "app/single_instance_payload.hpp"
#include "shell/win32/win32_single_instance.hpp"
#include "win32_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::shell::win32 {
namespace {

using namespace std::string_literals;
using Role = InstanceChannel::Role;

// Claims the channel several times within one process and checks which role each claim gets and
// what reaches the receiver. Every identifier carries a random suffix, because mutex, window class
// and title are named after it and would otherwise collide with a parallel run. Messages go in
// either raw, through find_window and send_copy_data, or through hand_over from a second channel
// on the same identifier. HungCopy supplies the opposite case, a window on another thread that
// takes no messages. The last test stands apart and reads the process's working folder.
std::string test_identifier() {
    return "com.dunel.velmora.unit-" + velmora::win32::to_utf8(velmora::testing::random_suffix());
}

// Looks for class and title together, as both are derived from the identifier; null means that no
// such top-level window exists.
HWND find_window(const std::string& identifier) {
    return ::FindWindowW(Win32InstanceChannel::class_name(identifier).c_str(),
                         Win32InstanceChannel::window_title(identifier).c_str());
}

// SendMessageW returns only after the window procedure has run, so the pointer into bytes stays
// valid for the whole call. cbData counts every byte of the string, including zeros inside it or
// at its end, which is why callers build their payloads with the s suffix.
LRESULT send_copy_data(HWND window, ULONG_PTR marker, const std::string& bytes) {
    COPYDATASTRUCT data{};
    data.dwData = marker;
    data.cbData = static_cast<DWORD>(bytes.size());
    data.lpData = const_cast<char*>(bytes.data());
    return ::SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

TEST(Win32InstanceChannel, names_are_the_identifier_with_their_suffixes) {
    EXPECT_EQ(Win32InstanceChannel::mutex_name("com.dunel.velmora"), L"com.dunel.velmora-sim");
    EXPECT_EQ(Win32InstanceChannel::class_name("com.dunel.velmora"), L"com.dunel.velmora-sic");
    EXPECT_EQ(Win32InstanceChannel::window_title("com.dunel.velmora"), L"com.dunel.velmora-siw");
}

TEST(Win32InstanceChannel, first_claim_owns_the_mutex_and_opens_a_hidden_hand_over_window) {
    const std::string identifier = test_identifier();
    Win32InstanceChannel channel(identifier);
    ASSERT_EQ(channel.claim([](std::string_view) {}), Role::Primary);

    HWND window = find_window(identifier);
    ASSERT_NE(window, nullptr);
    const auto extended = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
    // Only these four bits are compared, so other extended style bits do not fail the test.
    const DWORD wanted = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT;
    EXPECT_EQ(extended & wanted, wanted);
    // The system adds WS_CLIPSIBLINGS to every top-level window by itself.
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)) & ~WS_CLIPSIBLINGS,
              static_cast<DWORD>(WS_POPUP | WS_VISIBLE));
    EXPECT_EQ(::GetClassLongPtrW(window, GCL_STYLE), 0u);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    EXPECT_EQ(owner, ::GetCurrentProcessId());
}

TEST(Win32InstanceChannel, hand_over_reaches_the_receiver_up_to_the_first_zero) {
    const std::string identifier = test_identifier();
    Win32InstanceChannel running(identifier);
    std::vector<std::string> received;
    ASSERT_EQ(running.claim([&](std::string_view payload) { received.emplace_back(payload); }),
              Role::Primary);
    HWND window = find_window(identifier);
    ASSERT_NE(window, nullptr);

    struct Case {
        std::string bytes;
        std::string payload;
    };
    // Each row is sent as it stands and must arrive as exactly one call. In the second row 10
    // bytes go out and the 5 before the zero arrive; in the last, cbData is 0 and the receiver is
    // still called, with an empty payload.
    for (const Case& c : {
             Case{"C:\\w|a b|\"q\"|\xc3\xbc\0"s, "C:\\w|a b|\"q\"|\xc3\xbc"},
             Case{"|only\0tail"s, "|only"},
             // A sender that leaves out the zero: nothing past cbData is read.
             Case{"no zero"s, "no zero"},
             Case{""s, ""},
         }) {
        received.clear();
        EXPECT_EQ(send_copy_data(window, 1542, c.bytes), 1);
        EXPECT_EQ(received, std::vector<std::string>{c.payload});
    }
}

TEST(Win32InstanceChannel, other_copy_data_is_acknowledged_and_ignored) {
    const std::string identifier = test_identifier();
    Win32InstanceChannel running(identifier);
    int calls = 0;
    ASSERT_EQ(running.claim([&](std::string_view) { ++calls; }), Role::Primary);
    HWND window = find_window(identifier);
    // 1541 and 1543 are the direct neighbours of 1542, the marker the receiver does accept, so the
    // match has to be exact. The answer is 1 for ignored data too; only the call count tells the
    // two apart.
    for (ULONG_PTR marker : {ULONG_PTR{0}, ULONG_PTR{1541}, ULONG_PTR{1543}, ULONG_PTR{0x6060}})
        EXPECT_EQ(send_copy_data(window, marker, "x|y\0"s), 1);
    EXPECT_EQ(calls, 0);
}

TEST(Win32InstanceChannel, later_claim_is_secondary_and_hands_over_the_payload_with_its_zero) {
    const std::string identifier = test_identifier();
    Win32InstanceChannel running(identifier);
    std::vector<std::string> received;
    ASSERT_EQ(running.claim([&](std::string_view payload) { received.emplace_back(payload); }),
              Role::Primary);

    Win32InstanceChannel later(identifier);
    // A claim that ends as Secondary must not keep its receiver in use: the payload below has to
    // reach the first channel's receiver instead.
    ASSERT_EQ(later.claim([](std::string_view) { FAIL() << "a later copy takes no hand-overs"; }),
              Role::Secondary);
    const std::string payload =
        app::encode_hand_over("C:\\Users\\\xc3\xa9t\xc3\xa9", {"velmora.exe", "a|b", "say \"hi\""});
    EXPECT_TRUE(later.hand_over(payload));
    // The payload is already here although no message loop has run: the window belongs to this
    // thread, so it is delivered within hand_over.
    ASSERT_EQ(received.size(), 1u);
    const app::HandOver read = app::decode_hand_over(received.front());
    EXPECT_EQ(read.working_folder, "C:\\Users\\\xc3\xa9t\xc3\xa9");
    // The bar separates the fields and is not escaped, so "a|b" comes back as two arguments and
    // the three that were sent are read as four. Quotes pass through unchanged.
    EXPECT_EQ(read.args, (std::vector<std::string>{"velmora.exe", "a", "b", "say \"hi\""}));
}

TEST(Win32InstanceChannel, release_frees_mutex_and_window_so_the_next_claim_is_primary) {
    const std::string identifier = test_identifier();
    Win32InstanceChannel first(identifier);
    ASSERT_EQ(first.claim([](std::string_view) {}), Role::Primary);
    // The channel object stays alive to the end of the test, so it is release itself, not the
    // destructor, that must free the names for the next claim.
    first.release();
    EXPECT_EQ(find_window(identifier), nullptr);

    Win32InstanceChannel next(identifier);
    int calls = 0;
    ASSERT_EQ(next.claim([&](std::string_view) { ++calls; }), Role::Primary);
    HWND window = find_window(identifier);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(send_copy_data(window, 1542, "|x\0"s), 1);
    EXPECT_EQ(calls, 1);
}

TEST(Win32InstanceChannel, mutex_without_window_leaves_the_copy_alone) {
    const std::string identifier = test_identifier();
    // The test holds the mutex itself and opens no window, so the claim finds the name taken but
    // nobody to hand over to.
    velmora::win32::UniqueHandle mutex(
        ::CreateMutexW(nullptr, TRUE, Win32InstanceChannel::mutex_name(identifier).c_str()));
    ASSERT_TRUE(mutex);
    Win32InstanceChannel channel(identifier);
    EXPECT_EQ(channel.claim([](std::string_view) {}), Role::Alone);
    // Without a window to send to, hand_over must fail at once rather than count as delivered.
    EXPECT_FALSE(channel.hand_over("|x\0"s));
    EXPECT_EQ(find_window(identifier), nullptr);
}

// A running copy that hangs: its mutex and a hand-over window of the right class and title,
// on a thread that never takes a message until the test lets it end.
class HungCopy {
  public:
    // The events and the mutex must exist before the thread starts, since run uses the members
    // through this pointer. Waiting for m_ready means that the window can be found as soon as the
    // constructor returns.
    explicit HungCopy(const std::string& identifier)
        : m_class(Win32InstanceChannel::class_name(identifier)),
          m_title(Win32InstanceChannel::window_title(identifier)),
          m_release(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        m_mutex = velmora::win32::UniqueHandle(
            ::CreateMutexW(nullptr, TRUE, Win32InstanceChannel::mutex_name(identifier).c_str()));
        m_thread = velmora::win32::UniqueHandle(
            ::CreateThread(nullptr, 0, &HungCopy::run, this, 0, nullptr));
        ::WaitForSingleObject(m_ready.get(), INFINITE);
    }
    // The order matters: the thread has to be let go and waited for first, because only the thread
    // that created a window can destroy it, and a class cannot be unregistered while one of its
    // windows exists. The wait also keeps the members alive until run has stopped using them.
    ~HungCopy() {
        ::SetEvent(m_release.get());
        ::WaitForSingleObject(m_thread.get(), INFINITE);
        ::UnregisterClassW(m_class.c_str(), ::GetModuleHandleW(nullptr));
    }

  private:
    static DWORD WINAPI run(void* self_pointer) {
        auto* self = static_cast<HungCopy*>(self_pointer);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = ::DefWindowProcW;
        window_class.hInstance = ::GetModuleHandleW(nullptr);
        window_class.lpszClassName = self->m_class.c_str();
        ::RegisterClassExW(&window_class);
        // No parent makes it a top-level window, the only kind FindWindowW searches. It has no
        // size and is never shown, which does not keep it from being found.
        HWND window = ::CreateWindowExW(0, self->m_class.c_str(), self->m_title.c_str(), 0, 0, 0, 0,
                                        0, nullptr, nullptr, window_class.hInstance, nullptr);
        ::SetEvent(self->m_ready.get());
        // Hung: no message is taken until the test is done.
        ::WaitForSingleObject(self->m_release.get(), INFINITE);
        ::DestroyWindow(window);
        return 0;
    }

    std::wstring m_class;
    std::wstring m_title;
    velmora::win32::UniqueHandle m_mutex;
    velmora::win32::UniqueHandle m_release;
    velmora::win32::UniqueHandle m_ready;
    velmora::win32::UniqueHandle m_thread;
};

TEST(Win32InstanceChannel, a_hung_running_copy_is_reported_and_the_later_copy_does_not_wait) {
    const std::string identifier = test_identifier();
    HungCopy hung(identifier);
    int reported = 0;
    Win32InstanceChannel later(
        identifier, [&] { ++reported; }, 200);
    // The role depends on the mutex and the window being there, not on the window answering, so a
    // hung copy still makes this one Secondary.
    ASSERT_EQ(later.claim([](std::string_view) {}), Role::Secondary);
    EXPECT_FALSE(later.hand_over("|velmora.exe\0"s));
    // One report for claim and hand_over together, not one for each.
    EXPECT_EQ(reported, 1);
}

TEST(Win32InstanceChannel, a_running_copy_that_answers_is_not_reported) {
    const std::string identifier = test_identifier();
    Win32InstanceChannel running(identifier);
    ASSERT_EQ(running.claim([](std::string_view) {}), Role::Primary);
    int reported = 0;
    Win32InstanceChannel later(
        identifier, [&] { ++reported; }, 200);
    ASSERT_EQ(later.claim([](std::string_view) {}), Role::Secondary);
    EXPECT_TRUE(later.hand_over("|velmora.exe\0"s));
    EXPECT_EQ(reported, 0);
}

TEST(WorkingFolder, non_ascii_folder_is_read_as_utf8) {
    velmora::testing::TempFolder folder;
    const std::filesystem::path inside = folder / L"r\u00e9pertoire \u2713 \u65e5\u672c \U0001F600";
    std::filesystem::create_directories(inside);
    // The working folder belongs to the whole process, so it is put back before the checks below:
    // a failed ASSERT returns early, and Windows does not remove a folder that is still a
    // process's current one.
    wchar_t previous[MAX_PATH * 4] = {};
    ::GetCurrentDirectoryW(MAX_PATH * 4, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(inside.c_str()));
    const auto read = app::current_working_folder();
    ::SetCurrentDirectoryW(previous);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, velmora::win32::to_utf8(inside.wstring()));
    // The expected bytes are written out here, so this check does not lean on to_utf8. The last
    // character, U+1F600, is two UTF-16 units but must become one sequence of four bytes.
    EXPECT_NE(read->find("\xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"),
              std::string::npos);
}

} // namespace
} // namespace velmora::shell::win32
