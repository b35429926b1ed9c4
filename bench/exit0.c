/* The application of the benchmark payloads: exits at once with status 0.
   Static, without the C library, so running it costs only exec and exit. */
void _start(void)
{
    __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
    __builtin_unreachable();
}
