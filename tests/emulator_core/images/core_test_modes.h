/* What the core test image does, chosen by the `mode` word the test writes
 * before the first instruction. Included by the image (C) and by the test
 * (C++), so that both number the modes alike. */
#ifndef CORE_TEST_MODES_H
#define CORE_TEST_MODES_H

enum CoreTestMode {
  kLiveRegisters,
  kNesting,
  kPrimask,
  kSvc,
  kBadAccess,
  kSysTickPeriod,
  kChainedCounters,
  kPollDevice,
  kPollDeviceLastRead,
  kLevelHeld,
  kLevelCleared
};

#endif
