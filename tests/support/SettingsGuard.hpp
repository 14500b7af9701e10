// Saves the process-wide run settings and restores them, so that test order does not matter.
#pragma once

#include "app/RunSettings.hpp"

class SettingsGuard {
  public:
    SettingsGuard() : saved(settings) {}
    ~SettingsGuard() { settings = saved; }
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

  private:
    RunSettings saved;
};
