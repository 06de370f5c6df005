#pragma once
// A test whose main thread spends the whole test inside a fresh network
// namespace (loopback up), so what it binds, sends or starts stays off the
// machine's network; skipped where no namespace can be made (not root).
//
//     class MyTest : public NetNamespaceTest {
//     protected:
//         void SetUp() override
//         {
//             NetNamespaceTest::SetUp();
//             if (IsSkipped() || HasFatalFailure())
//                 return;
//             ...                              // made inside the namespace
//         }
//         void TearDown() override
//         {
//             ...                              // ended while still inside
//             NetNamespaceTest::TearDown();    // leaves it
//         }
//     };
//
// The namespace itself lives as long as the fixture. Main thread only.

#include "support/NetNamespace.h"
#include "support/TestEventLoop.h"

#include <optional>

class NetNamespaceTest : public EventLoopTest {
protected:
    void SetUp() override;
    void TearDown() override;

    NetNamespace& ns() { return *ns_; }

private:
    std::optional<NetNamespace> ns_;
    std::optional<NetNamespace::Enter> enter_;
};
