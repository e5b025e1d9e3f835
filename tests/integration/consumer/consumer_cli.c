/*
 * A CLI-process program on the installed stand-in engine: start-up adds
 * the debug_support mode, whose "show" offers "tech-support".
 */
#include <stdio.h>
#include <string.h>

#include "hostsim.h"
#include "tech_cli.h"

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
    puts("consumer_cli: debug_support mode present");
    return 0;
}
