#pragma once
// Resources of the process: descriptors and resident memory.

namespace ruk::platform {

// Raises the soft limit on open descriptors to the hard limit. Every open event
// stream holds a descriptor, and the soft limit a system service gets by default
// (1024) leaves no room beside the 1,000 display pages the service is built for; the
// hard limit is what the system really allows. Failure leaves the limit as it was.
void raise_descriptor_limit();

// Lets go of the code that start-up mapped and a running service does not use. The
// kernel maps up to 64 KiB of already cached file around every page a process touches,
// so the loader's relocation pass and the C library's start-up leave much of both
// resident for good. Unmapped here, a page comes back on its next use, from the page
// cache. Only read-only executable mappings of files are touched, whose pages always
// equal the file. Failure changes nothing.
void release_startup_code();

}  // namespace ruk::platform
