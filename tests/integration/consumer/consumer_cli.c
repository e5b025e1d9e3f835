/*
 * A CLI-process program on the installed stand-in engine: start-up adds
 * the debug_support mode, whose "show" offers "tech-support". It also hangs
 * a command of its own at append point 522 through the installed engine
 * contract, as a module of the CLI process does.
 */
#include <stdio.h>
#include <string.h>

#include "hostsim.h"
#include "tech_cli.h"
#include "tech_cli_engine.h"

static cli_keyword_rec bundle_kw = {"bundle", "Bundle", 0, 0, 0, 0, 0, 0, 0, 0, 0, "bundle", 0};
static cli_node bundle = {common_keyword_action, &bundle_kw, &Tno_alt, &Tno_alt, 0};

int main(void) {
    char offers[1024];
    if (tech_client_init("consumer") != 0) {
        fputs("consumer_cli: start-up failed\n", stderr);
        return 1;
    }
    hs_offers("debug_support", "show ", offers, sizeof offers);
    if (strstr(offers, "tech-support\t") == NULL) {
        fprintf(stderr, "consumer_cli: \"show ?\" offers [%s]\n", offers);
        return 1;
    }
    if (cli_add_command(522, &bundle, "bundle") != 0) {
        fputs("consumer_cli: no append point 522\n", stderr);
        return 1;
    }
    hs_offers("debug_support", "show tech-support", offers, sizeof offers);
    if (strstr(offers, "bundle\tBundle\n") == NULL) {
        fprintf(stderr, "consumer_cli: \"show tech-support ?\" offers [%s]\n", offers);
        return 1;
    }
    puts("consumer_cli: debug_support mode present");
    return 0;
}
