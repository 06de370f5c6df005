#include "support/NetNamespaceTest.h"

void NetNamespaceTest::SetUp()
{
    if (!NetNamespace::available())
        GTEST_SKIP() << "needs root, ip and nsenter for a network namespace";
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
    enter_.emplace(*ns_);
    ASSERT_TRUE(enter_->ok());
}

void NetNamespaceTest::TearDown()
{
    enter_.reset();
    EventLoopTest::TearDown();
}
