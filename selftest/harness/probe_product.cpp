// Stands in for the product: records that it was started by creating the file named in
// HARNESS_PROBE_MARKER, then exits without doing anything a product would.

#include <cstdlib>
#include <fstream>

int main() {
    if (const char *marker = std::getenv("HARNESS_PROBE_MARKER"); marker != nullptr) {
        std::ofstream(marker) << "started\n";
    }
    return 3;
}
