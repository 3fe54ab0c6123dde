// Vozarí's entry point.
#include "kalvoora/app_cli.h"
#include "kalvoora/base.h"

int main(int argc, char** argv) {
    const int status = kalvoora::app::main(kalvoora::app::process_arguments(argc, argv));
    // Background threads may still run: end without running destructors under them.
    kalvoora::base::end_process(status);
}
