// The backend registry. Registrations change process-wide state, so every test that registers
// does it inside a death-test child and the parent keeps the built-in table.
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace backend_test;

namespace {

// What the last call of recording_init received.
struct init_call {
    // Kept as a string of its own, so it can still be read after the init call has returned and
    // the passed text may be gone.
    std::string params;
    void * user_data = nullptr;
    int calls = 0;
};
// Changed only inside the child processes of the tests, so the count starts at zero in each of
// them. The parent cannot see the values, which is why the children print them.
init_call last_init;

// Stands in for a backend kind without creating anything. The null it returns must be passed on to
// the caller as it is, and there is nothing to free afterwards.
tezo_backend * recording_init(const char * params, void * user_data) {
    last_init.params = params;
    last_init.user_data = user_data;
    last_init.calls++;
    return nullptr;
}

} // namespace

TEST(RegistryDeathTest, AKindRegisteredBeforeFirstUseTakesIndexZero) {
    // A fresh process: the table must not have been filled yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Registering does not add the CPU kind; the first query does. The new kind therefore gets
    // index 0 and the CPU index 1. The three queries may be evaluated in either order, since
    // whichever runs first fills the table.
    EXPECT_EXIT(
        {
            tezo_backend_register("first", recording_init, tezo_backend_cpu_buffer_type(), nullptr);
            fprintf(stderr, "count=%zu first=%zu cpu=%zu\n", tezo_backend_reg_get_count(),
                    tezo_backend_reg_find_by_name("first"), tezo_backend_reg_find_by_name("CPU"));
            exit(0);
        },
        testing::ExitedWithCode(0), "count=2 first=0 cpu=1\n");
}

TEST(Registry, HoldsTheCpuKind) {
    EXPECT_EQ(tezo_backend_reg_get_count(), 1u);  // no GPU on this machine
    EXPECT_EQ(tezo_backend_reg_find_by_name("CPU"), 0u);
    EXPECT_EQ(tezo_backend_reg_find_by_name("cpu"), SIZE_MAX);  // names are case-sensitive
    EXPECT_EQ(tezo_backend_reg_find_by_name("Metal"), SIZE_MAX);
    EXPECT_EQ(tezo_backend_reg_find_by_name(""), SIZE_MAX);
    EXPECT_STREQ(tezo_backend_reg_get_name(0), "CPU");
    EXPECT_EQ(tezo_backend_reg_get_default_buffer_type(0), tezo_backend_cpu_buffer_type());

    // Allocating by index goes through the kind's default buffer type. For the CPU that adds 32
    // bytes, so 64 become 96.
    tezo_backend_buffer * buffer = tezo_backend_reg_alloc_buffer(0, 64);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(tezo_backend_buffer_get_type(buffer), tezo_backend_cpu_buffer_type());
    EXPECT_EQ(tezo_backend_buffer_get_size(buffer), 64u + 32u);
    tezo_backend_buffer_free(buffer);

    tezo_backend * backend = tezo_backend_reg_init_backend(0, "");
    EXPECT_TRUE(tezo_backend_is_cpu(backend));
    tezo_backend_free(backend);
}

TEST(Registry, InitBackendFromText) {
    // The name ends at the first colon and the rest is the parameter text, so "CPU:a:b" is the CPU
    // with the parameters "a:b". The CPU kind accepts each of these texts.
    for (const char * text : { "CPU", "CPU:", "CPU:threads=8", "CPU:a:b" }) {
        tezo_backend * backend = tezo_backend_reg_init_backend_from_str(text);
        EXPECT_TRUE(tezo_backend_is_cpu(backend)) << text;
        tezo_backend_free(backend);
    }
    // Only the part before the colon appears in the message. For ":CPU" and the empty text that
    // part is empty, which leaves two spaces in a row.
    const struct {
        const char * text;
        const char * message;
    } unknown[] = {
        { "GPU", "tezo_backend_reg_init_backend_from_str: backend GPU not found\n" },
        { "cpu:threads=8", "tezo_backend_reg_init_backend_from_str: backend cpu not found\n" },
        { ":CPU", "tezo_backend_reg_init_backend_from_str: backend  not found\n" },
        { "", "tezo_backend_reg_init_backend_from_str: backend  not found\n" },
    };
    for (const auto & c : unknown) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(tezo_backend_reg_init_backend_from_str(c.text), nullptr) << c.text;
        // The whole output is compared, so a failed lookup must print this one line and nothing
        // else.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(RegistryDeathTest, ParametersAndUserDataReachTheKind) {
    static int user;
    // "rec:x=1:y" must arrive as "x=1:y", with the second colon kept. Without a colon the
    // parameters arrive as an empty text, not as null, which could not be stored in the string.
    // The 1 after each closing bracket group means that the address and the null result matched,
    // and the final 2 counts both calls.
    EXPECT_EXIT(
        {
            tezo_backend_register("rec", recording_init, tezo_backend_cpu_buffer_type(), &user);
            tezo_backend * b1 = tezo_backend_reg_init_backend_from_str("rec:x=1:y");
            fprintf(stderr, "[%s] %d %d|", last_init.params.c_str(), last_init.user_data == &user, b1 == nullptr);
            tezo_backend_reg_init_backend_from_str("rec");
            fprintf(stderr, "[%s] %d\n", last_init.params.c_str(), last_init.calls);
            exit(0);
        },
        testing::ExitedWithCode(0), "\\[x=1:y\\] 1 1\\|\\[\\] 2\n");
}

TEST(RegistryDeathTest, NamesAreCutTo127Characters) {
    // The printed values are the index, the stored length and the number of init calls. Index 1
    // follows the CPU at 0. The lookup from text has to shorten its name to the same 127
    // characters, or the 200-character name would not find its own entry and init would not run.
    EXPECT_EXIT(
        {
            const std::string long_name(200, 'b');
            tezo_backend_reg_get_count();  // the built-in kind first
            tezo_backend_register(long_name.c_str(), recording_init, tezo_backend_cpu_buffer_type(), nullptr);
            const size_t i = tezo_backend_reg_find_by_name(std::string(127, 'b').c_str());
            // A 200-character text is looked up by its first 127 characters.
            tezo_backend_reg_init_backend_from_str(long_name.c_str());
            fprintf(stderr, "%zu %zu %d\n", i, strlen(tezo_backend_reg_get_name(i)), last_init.calls);
            exit(0);
        },
        testing::ExitedWithCode(0), "^1 127 1\n");
}

TEST(RegistryDeathTest, TheSixteenthKindFillsItAndTheNextIsFatal) {
    EXPECT_DEATH(
        {
            tezo_backend_reg_get_count();  // the built-in kind first
            for (int i = 0; i < 15; i++) {
                // Fifteen kinds on top of the CPU make 16. The count is printed before the next
                // registration, so the expected output shows that the sixteenth was accepted and
                // the seventeenth caused the death.
                tezo_backend_register(("kind" + std::to_string(i)).c_str(), recording_init,
                                      tezo_backend_cpu_buffer_type(), nullptr);
            }
            fprintf(stderr, "count=%zu\n", tezo_backend_reg_get_count());
            tezo_backend_register("one too many", recording_init, tezo_backend_cpu_buffer_type(), nullptr);
        },
        "^count=16\n" + assert_regex("tezo_backend_registry_count < TEZO_REG_MAX_BACKENDS"));
}

// The count itself is the first index out of range, and all four functions that take an index must
// refuse it or anything above. SIZE_MAX is also what a failed lookup by name returns, so a result
// used without a check stops here instead of reading outside the table.
TEST(RegistryDeathTest, AnIndexPastTheEndIsFatal) {
    const std::string text = assert_regex("i < tezo_backend_registry_count");
    const size_t n = tezo_backend_reg_get_count();
    EXPECT_DEATH(tezo_backend_reg_init_backend(n, ""), text);
    EXPECT_DEATH(tezo_backend_reg_get_name(n), text);
    EXPECT_DEATH(tezo_backend_reg_get_default_buffer_type(SIZE_MAX), text);
    EXPECT_DEATH(tezo_backend_reg_alloc_buffer(n, 16), text);
}
