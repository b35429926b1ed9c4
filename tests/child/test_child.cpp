// A small program that the end-to-end tests pack as the application.
// Its arguments are a list of actions, carried out in order:
//
//   report          argv, TORVEL_* environment, open descriptors, own path,
//                   working directory and signal state, on standard output
//   tree            every file below the directory of its own executable:
//                   "relative-path type mode [size|-> target]"
//   cat NAME        prints the file NAME next to its own executable
//   touch PATH      creates PATH (a readiness mark for the tests)
//   pidfile PATH    writes its process id to PATH
//   ignore SIG      ignores signal SIG (a number)
//   exit-on SIG N   exits with code N when signal SIG arrives
//   sleep SECONDS   sleeps (resumed after handled signals)
//   pause           waits until a signal ends it
//   kill-self SIG   sends itself SIG, with the default effect
//   exit N          exits with code N
//   wait-for PATH   waits until PATH exists (an event from the test)
//   no-core         lowers its own core-file limit to 0
//   run PROGRAM ARG... ;
//                   runs PROGRAM with the arguments up to a lone ";" (or the
//                   end), waits for it and prints "run: exit N" or
//                   "run: signal N"
//
// Started without actions, it takes them from TEST_CHILD_ACTIONS, separated
// by blanks (for runs whose command line the test does not control).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

static int exit_code_on_signal[65];

static void exit_on_signal(int sig)
{
    _exit(exit_code_on_signal[sig]);
}

static std::string own_directory()
{
    char path[4096] = {};
    if (readlink("/proc/self/exe", path, sizeof path - 1) < 0)
        return ".";
    std::string s = path;
    return s.substr(0, s.rfind('/'));
}

static void report(int argc, char **argv)
{
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; i++)
        printf("argv[%d]=%s\n", i, argv[i]);
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "TORVEL_", 7) == 0)
            printf("env %s\n", *e);

    std::vector<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && atoi(e->d_name) != own)
                fds.push_back(atoi(e->d_name));
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    printf("fds=");
    for (std::size_t i = 0; i < fds.size(); i++) {
        char target[4096] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fds[i]);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0)
            target[0] = '?';
        printf("%s%d:%s", i ? "," : "", fds[i], target);
    }
    printf("\n");

    char exe[4096] = {}, cwd[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0)
        strcpy(exe, "?");
    if (!getcwd(cwd, sizeof cwd))
        strcpy(cwd, "?");
    printf("exe=%s\ncwd=%s\n", exe, cwd);

    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    printf("blocked=");
    for (int sig = 1; sig < 32; sig++)
        if (sigismember(&mask, sig))
            printf("%d,", sig);
    printf("\n");
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) {
        struct sigaction action;
        sigaction(sig, nullptr, &action);
        printf("disposition[%d]=%s\n", sig,
               action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignore" : "handler");
    }
    fflush(stdout);
}

static void walk(const std::string &root, const std::string &relative)
{
    std::string directory = relative.empty() ? root : root + "/" + relative;
    DIR *d = opendir(directory.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + rel;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        unsigned mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            if (readlink(full.c_str(), target, sizeof target - 1) < 0)
                target[0] = '?';
            printf("%s link -> %s\n", rel.c_str(), target);
        } else if (S_ISDIR(st.st_mode)) {
            printf("%s dir %04o\n", rel.c_str(), mode);
            walk(root, rel);
        } else {
            printf("%s file %04o %lld\n", rel.c_str(), mode, static_cast<long long>(st.st_size));
        }
    }
}

static void write_text(const char *path, const std::string &text)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        perror(path);
        exit(120);
    }
    fputs(text.c_str(), f);
    fclose(f);
}

int main(int argc, char **argv)
{
    // report shows the command line as received, whatever the actions' source
    const int received_argc = argc;
    char **const received_argv = argv;
    std::vector<std::string> words;
    std::vector<char *> from_environment;
    const char *actions = getenv("TEST_CHILD_ACTIONS");
    if (argc <= 1 && actions) {
        std::istringstream in(actions);
        for (std::string word; in >> word;)
            words.push_back(word);
        from_environment.push_back(argc > 0 ? argv[0] : nullptr);
        for (std::string &word : words)
            from_environment.push_back(word.data());
        from_environment.push_back(nullptr);
        argc = static_cast<int>(from_environment.size()) - 1;
        argv = from_environment.data();
    }
    for (int i = 1; i < argc; i++) {
        std::string action = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "test_child: %s needs an argument\n", action.c_str());
                exit(121);
            }
            return argv[++i];
        };
        if (action == "report") {
            report(received_argc, received_argv);
        } else if (action == "tree") {
            walk(own_directory(), "");
            fflush(stdout);
        } else if (action == "cat") {
            std::string path = own_directory() + "/" + next();
            FILE *f = fopen(path.c_str(), "rb");
            if (!f) {
                perror(path.c_str());
                exit(122);
            }
            char buffer[4096];
            std::size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
                fwrite(buffer, 1, n, stdout);
            fclose(f);
            fflush(stdout);
        } else if (action == "touch") {
            write_text(next(), "");
        } else if (action == "pidfile") {
            write_text(next(), std::to_string(getpid()));
        } else if (action == "ignore") {
            signal(atoi(next()), SIG_IGN);
        } else if (action == "exit-on") {
            int sig = atoi(next());
            exit_code_on_signal[sig] = atoi(next());
            signal(sig, exit_on_signal);
        } else if (action == "sleep") {
            double seconds = atof(next());
            timespec left = {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
            while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
        } else if (action == "pause") {
            for (;;)
                pause();
        } else if (action == "kill-self") {
            int sig = atoi(next());
            signal(sig, SIG_DFL);
            raise(sig);
        } else if (action == "wait-for") {
            const char *path = next();
            timespec interval = {0, 2000000};
            while (access(path, F_OK) != 0)
                nanosleep(&interval, nullptr);
        } else if (action == "no-core") {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
        } else if (action == "run") {
            std::vector<char *> command;
            while (i + 1 < argc && strcmp(argv[i + 1], ";") != 0)
                command.push_back(argv[++i]);
            if (i + 1 < argc)
                i++; // the ";"
            if (command.empty()) {
                fprintf(stderr, "test_child: run needs a program\n");
                exit(121);
            }
            command.push_back(nullptr);
            fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                execv(command[0], command.data());
                perror(command[0]);
                _exit(127);
            }
            int status = 0;
            while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFSIGNALED(status))
                printf("run: signal %d\n", WTERMSIG(status));
            else
                printf("run: exit %d\n", WEXITSTATUS(status));
            fflush(stdout);
        } else if (action == "exit") {
            fflush(stdout);
            exit(atoi(next()));
        } else {
            fprintf(stderr, "test_child: unknown action %s\n", action.c_str());
            return 123;
        }
    }
    return 0;
}
