/* A Linux library for LD_PRELOAD: before the Windows program starts, it maps
   the page Wine needs for its user shared data (0x7ffe0000), where the
   kernel's randomly placed heap can lie, and says on stderr whether it got the
   page ("usd page: taken") or found it in use ("usd page: in use"). Built
   freestanding (-nostdlib) for the loader's word size, so that no 32-bit C
   library is needed. */

#define USD_PAGE 0x7ffe0000UL
#define PAGE_SIZE 4096UL
#define PROT_READ_WRITE 3UL
/* MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE */
#define MAP_FLAGS 0x100022UL

#if defined(__x86_64__)
static long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long ret;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "0"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}
static long map_page(void)
{
    return sys6(9, USD_PAGE, PAGE_SIZE, PROT_READ_WRITE, MAP_FLAGS, -1, 0);
}
static void say(const char* text, unsigned long len)
{
    sys6(1, 2, (long)text, (long)len, 0, 0, 0);
}
#elif defined(__i386__)
static long map_page(void)
{
    /* old_mmap takes its six arguments from memory. */
    unsigned long args[6] = {USD_PAGE, PAGE_SIZE, PROT_READ_WRITE, MAP_FLAGS, (unsigned long)-1, 0};
    long ret;
    __asm__ volatile("int $0x80" : "=a"(ret) : "0"(90L), "b"(args) : "memory");
    return ret;
}
static void say(const char* text, unsigned long len)
{
    long ret;
    __asm__ volatile("int $0x80" : "=a"(ret) : "0"(4L), "b"(2L), "c"(text), "d"(len) : "memory");
}
#else
#error "x86-64 or i386 only"
#endif

__attribute__((constructor)) static void take_usd_page(void)
{
    static const char taken[] = "usd page: taken\n";
    static const char in_use[] = "usd page: in use\n";
    if ((unsigned long)map_page() == USD_PAGE)
        say(taken, sizeof(taken) - 1);
    else
        say(in_use, sizeof(in_use) - 1);
}
