#include "common-quillpost/log.h"

#include <gtest/gtest.h>

#include "daemon/core/modem_state.h"
#include "tests/support/fixture.h"

using log_printf_test = modem_fixture;

TEST_F(log_printf_test, writes_timestamped_line_at_debug_priority)
{
    log_printf(3, "%s: %d: %s: tty[%s]: hello", "bolm", 1, "main", "/dev/ttyMU1a");
    ASSERT_EQ(logs.records().size(), 1u) << logs.dump();
    EXPECT_EQ(logs.records()[0].priority, LOG_DEBUG | LOG_USER);
    EXPECT_NE(logs.records()[0].message.find("] bolm: 1: main: tty[/dev/ttyMU1a]: hello"),
              std::string::npos);
}
