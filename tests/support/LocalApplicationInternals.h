#pragma once
// Reaches the application object's private handler binding, for tests.
// Main thread.

#include "app/LocalApplication.h"

class LocalApplicationInternals {
public:
    static void bindHandlers(LocalApplication& application) { application.bindHandlers(); }
};
