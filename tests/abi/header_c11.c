/* The public header must be valid C11 on its own. */
#include "tech_cli.h"

int main(void) {
    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    tech_tlv tlv = {TECH_TLV_TYPE_CMD, 0, {0}};
    (void)tlv;
    return sizeof(tech_tlv) == TECH_TLV_MAX ? 0 : 1;
}
