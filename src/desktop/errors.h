#pragma once
// The desktop program's errors, shared with the endpoints that speak to it.
#include "errors/errors.h"

namespace velmora::desktop {

inline const errors::Sentinel ErrLoopbackRequired("desktop: loopback required");
// The one-time first-run token is missing, wrong or used.
inline const errors::Sentinel ErrSetupTokenInvalid("desktop: setup token invalid");
inline const errors::Sentinel ErrSetupCompleted("desktop: setup already completed");
inline const errors::Sentinel ErrBackupNotFound("desktop: backup not found");
// A backup or a restore is already running or waiting.
inline const errors::Sentinel ErrBackupInProgress("desktop: backup in progress");
// Returned wrapped with the reason ("desktop: invalid settings: backup_dir is not writable").
inline const errors::Sentinel ErrInvalidSettings("desktop: invalid settings");

}  // namespace velmora::desktop
