// The smallest program the toolchain builds: it does nothing and exits 0. Timing its start tells what any
// program start costs on a platform (under Wine, for one), the floor that scripts/measure-case.sh measures
// the case against.
int main() {
    return 0;
}
