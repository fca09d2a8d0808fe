// Allocation failures on demand, for the failure paths of the engine.
//
// The test binary is linked with --wrap=malloc,--wrap=calloc,--wrap=realloc:
// every call to those three from the statically linked code (the engine, the
// decoder, the test code) goes through a wrapper that counts calls while a
// FailingAllocations object is alive and fails the chosen ones (null result,
// nothing allocated). Code in shared libraries (libc's own stdio, protobuf-c's
// packer, libstdc++'s operator new, the sanitizer runtime) is not affected,
// which is what keeps this safe under AddressSanitizer: the wrappers only
// decide whether to call the real allocator, never replace it.
#ifndef IXO_TEST_ALLOC_FAILURE_H
#define IXO_TEST_ALLOC_FAILURE_H

namespace ixotest {

class FailingAllocations {
  public:
    // Fails the allocations numbered first .. first + count - 1 (counted from 1
    // from now on); count 0 fails every one from first on.
    explicit FailingAllocations(unsigned first, unsigned count = 1) noexcept;
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations &) = delete;
    FailingAllocations &operator=(const FailingAllocations &) = delete;

    unsigned calls() const noexcept;  // allocation calls seen so far
    unsigned failed() const noexcept; // of them, failed on purpose
};

// The number of allocation calls fn makes (with nothing failing).
template <typename Fn> unsigned count_allocations(Fn &&fn)
{
    FailingAllocations counter(0, 0);
    fn();
    return counter.calls();
}

} // namespace ixotest

#endif
