/*
 * Checks that formatted log messages reach the installed callback complete and with their level,
 * and that a null callback sends them to standard error. log_capture installs itself on
 * construction and restores the default when destroyed, so each test limits its lifetime with a
 * scope.
 */
#include "log.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <string>

TEST(Log, MessagesReachTheCallbackWholeWithTheirLevel) {
    vk_test::log_capture log;
    // 127 characters fit the stack buffer with the terminating zero; 128 and more do not.
    for (size_t len : { 0, 1, 126, 127, 128, 129, 4000 }) {
        log.messages.clear();
        // The letter changes with the length, 'x' for 127 and 'y' for 128, so text left from an
        // earlier round cannot pass for this one.
        const std::string text(len, 'a' + (char) (len % 26));
        vemba_log_internal(TEZO_LOG_LEVEL_WARN, "%s", text.c_str());
        ASSERT_EQ(log.messages.size(), 1u) << len;
        EXPECT_EQ(log.messages[0].first, TEZO_LOG_LEVEL_WARN);
        EXPECT_EQ(log.messages[0].second, text) << len;
    }
    log.messages.clear();
    VEMBA_LOG_ERROR("%s: error loading model: %s\n", "vemba_model_load", "boom");
    VEMBA_LOG_INFO("%d layers\n", 32);
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0].first, TEZO_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.messages[0].second, "vemba_model_load: error loading model: boom\n");
    EXPECT_EQ(log.messages[1].first, TEZO_LOG_LEVEL_INFO);
    EXPECT_EQ(log.messages[1].second, "32 layers\n");
}

TEST(Log, NullCallbackRestoresStandardError) {
    {
        vk_test::log_capture log;
        // A null callback selects standard error even though the user data is not null.
        vemba_log_set(nullptr, &log);
        testing::internal::CaptureStderr();
        VEMBA_LOG_INFO("to stderr %d\n", 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 1\n");
        EXPECT_TRUE(log.messages.empty());
    }
    testing::internal::CaptureStderr();
    vemba_log_callback_default(TEZO_LOG_LEVEL_ERROR, "unchanged, no newline added", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unchanged, no newline added");
}
