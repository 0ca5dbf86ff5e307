#pragma once
// Resource limits of the process.

namespace ruk::platform {

// Raises the soft limit on open descriptors to the hard limit. Every open event
// stream holds a descriptor, and the soft limit a system service gets by default
// (1024) leaves no room beside the 1,000 display pages the service is built for; the
// hard limit is what the system really allows. Failure leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace ruk::platform
