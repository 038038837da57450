// Two real copies of the single-copy test program, started the way a user starts them.

#include "win32_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using namespace std::string_literals;

class SingleCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        m_program = executable_folder() / L"single_copy_program.exe";
        ASSERT_TRUE(std::filesystem::exists(m_program)) << m_program.string();
        // An identifier of this run's own, so a real velmora or a parallel run is not disturbed.
        m_identifier = L"com.dunel.velmora.test-" + random_suffix();
        set_environment(L"VELMORA_TEST_IDENTIFIER", m_identifier);
        set_environment(L"VELMORA_TEST_RECEIVED_FILE", received_file().wstring());
    }

    std::filesystem::path received_file() const { return m_folder / L"received.bin"; }

    // Starts a copy whose role lands in a file of its own.
    std::unique_ptr<Process> start(const std::wstring& name,
                                   const std::vector<std::wstring>& arguments,
                                   const std::filesystem::path& working_folder) {
        set_environment(L"VELMORA_TEST_ROLE_FILE", role_file(name).wstring());
        return std::make_unique<Process>(m_program, arguments, working_folder);
    }
    std::filesystem::path role_file(const std::wstring& name) const {
        return m_folder / (name + L".role");
    }

    TempFolder m_folder;
    std::filesystem::path m_program;
    std::wstring m_identifier;
};

TEST_F(SingleCopy, second_copy_hands_its_exact_folder_and_arguments_over_and_ends_with_zero) {
    auto first = start(L"first", {}, m_folder.path());
    ASSERT_TRUE(wait_for_file_content(role_file(L"first"), "primary", first.get()));

    // A folder name outside every ANSI code page, and arguments with everything the payload
    // carries unescaped.
    const std::filesystem::path folder = m_folder / L"dossier \u00e9t\u00e9 \u2713 \u65e5\u672c";
    std::filesystem::create_directories(folder);
    const std::vector<std::wstring> arguments = {
        L"plain", L"with space", L"quote\"inside", L"bar|split", L"\u00fc\u00f1\u00ef \u2713",
        L"",      L"trailing\\",
    };
    auto second = start(L"second", arguments, folder);
    EXPECT_EQ(second->wait(), std::optional<DWORD>(0));
    EXPECT_EQ(read_file(role_file(L"second")), "secondary");

    std::string expected =
        win32::to_utf8(folder.wstring()) + "|" + win32::to_utf8(m_program.wstring());
    for (const auto& argument : arguments)
        expected += "|" + win32::to_utf8(argument);
    expected += '\0';
    EXPECT_EQ(read_file(received_file()), expected);
    EXPECT_TRUE(first->running());
}

TEST_F(SingleCopy, after_the_running_copy_dies_the_next_start_becomes_the_running_copy) {
    auto first = start(L"first", {}, m_folder.path());
    ASSERT_TRUE(wait_for_file_content(role_file(L"first"), "primary", first.get()));
    first->kill();

    auto next = start(L"next", {}, m_folder.path());
    ASSERT_TRUE(wait_for_file_content(role_file(L"next"), "primary", next.get()));
    // And it takes the hand-overs now.
    auto later = start(L"later", {L"again"}, m_folder.path());
    EXPECT_EQ(later->wait(), std::optional<DWORD>(0));
    EXPECT_EQ(read_file(received_file()), win32::to_utf8(m_folder.path().wstring()) + "|" +
                                              win32::to_utf8(m_program.wstring()) + "|again\0"s);
}

TEST_F(SingleCopy, a_copy_that_finds_the_mutex_but_no_hand_over_window_runs_as_an_ordinary_copy) {
    // What a copy sees while the running one is still starting: the mutex, no window yet.
    const std::wstring name = m_identifier + L"-sim";
    win32::UniqueHandle mutex(::CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_TRUE(mutex);

    auto copy = start(L"copy", {}, m_folder.path());
    EXPECT_EQ(copy->wait(), std::optional<DWORD>(3));
    EXPECT_EQ(read_file(role_file(L"copy")), "alone");
    EXPECT_EQ(read_file(received_file()), "");
}

} // namespace
} // namespace velmora::testing
