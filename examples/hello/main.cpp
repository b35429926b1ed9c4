// The sample application: a main program with data beside it, one file of
// which is reached through a symbolic link.
#include <cstdio>
#include <string>
#include <unistd.h>

static std::string own_directory()
{
    char path[4096] = {};
    if (readlink("/proc/self/exe", path, sizeof path - 1) < 0)
        return ".";
    std::string s = path;
    return s.substr(0, s.rfind('/'));
}

static bool print_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        perror(path.c_str());
        return false;
    }
    char line[512];
    while (fgets(line, sizeof line, f))
        fputs(line, stdout);
    fclose(f);
    return true;
}

int main(int argc, char **argv)
{
    std::string here = own_directory();
    printf("hello from %s\n", here.c_str());
    printf("arguments:");
    for (int i = 1; i < argc; i++)
        printf(" [%s]", argv[i]);
    printf("\n");
    bool ok = print_file(here + "/data/greeting.txt") && print_file(here + "/motd.txt");
    return ok ? 0 : 1;
}
