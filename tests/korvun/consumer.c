/* An outside C program on the installed libkorvun: builds one message with
 * the exported telemetry bindings, decodes it into a context, prints both
 * blocks as a caller reads them in place, then uses the name table and the
 * field printer. Exits non-zero when a call fails. */
#include <korvun/korvun.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

/* The INIT macro fills in the message descriptor and the defaults, so it has to run before any
   member is set. The struct keeps the name pointer itself, so the text must outlive the field. */
static Telemetry__TelemetryField leaf(char *name)
{
    Telemetry__TelemetryField f = TELEMETRY__TELEMETRY_FIELD__INIT;
    f.name = name;
    return f;
}

static void print_blocks(korvun_ctx *ctx)
{
    const uint64_t *words = korvun_get_flat_counters(ctx);
    const korvun_metadata_header *header = korvun_get_counters_metadata(ctx);
    /* The entries follow the header directly in the same block, so stepping one whole header
       forward lands on entry 0. */
    const korvun_counter_entry *entries = (const korvun_counter_entry *)(header + 1);
    printf("collection %" PRIu32 " at %" PRIu64 ", window %" PRIu64 "..%" PRIu64 ", %" PRIu64 " counters\n",
           korvun_last_collection_id(ctx), korvun_last_message_timestamp(ctx), words[KORVUN_WORD_COLLECTION_START],
           header->collection_end_time, header->counters_after_message);
    /* Entry i names the counter whose value is at word KORVUN_FIRST_VALUE_WORD + i, so one index
       serves both blocks. */
    for (uint64_t i = 0; i < words[KORVUN_WORD_COUNTERS]; ++i) {
        printf("%" PRIu64 ": %s", words[KORVUN_FIRST_VALUE_WORD + i], entries[i].encoding_path);
        /* The precision caps the read at KORVUN_TAG_SIZE, because a tag that fills its slot has no
           terminator. */
        for (uint64_t t = 0; t < entries[i].n_tags; ++t) printf(" [%.*s]", KORVUN_TAG_SIZE, entries[i].tags[t]);
        printf("\n");
    }
}

int main(void)
{
    Telemetry__TelemetryField name = leaf("name");
    /* The case selects which value member is packed, so it must be set together with the value. */
    name.typed_value_case = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE;
    name.string_value = "eth0";
    Telemetry__TelemetryField octets = leaf("in-octets");
    octets.typed_value_case = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE;
    octets.uint64_value = 123456789012u;
    Telemetry__TelemetryField temperature = leaf("temperature");
    temperature.typed_value_case = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE;
    temperature.sint32_value = -3;
    /* Repeated fields are arrays of pointers to these locals and nothing is copied, so each
       n_fields must match its array and the locals must last until the final print. */
    Telemetry__TelemetryField *key_list[] = {&name};
    Telemetry__TelemetryField *sensor_list[] = {&temperature};
    Telemetry__TelemetryField sensors = leaf("sensors");
    sensors.n_fields = 1;
    sensors.fields = sensor_list;
    Telemetry__TelemetryField *content_list[] = {&octets, &sensors};
    Telemetry__TelemetryField keys = leaf("keys"), content = leaf("content"), row = leaf("");
    keys.n_fields = 1;
    keys.fields = key_list;
    content.n_fields = 2;
    content.fields = content_list;
    Telemetry__TelemetryField *row_children[] = {&keys, &content};
    row.n_fields = 2;
    row.fields = row_children;
    Telemetry__TelemetryField *rows[] = {&row};

    Telemetry__Telemetry message = TELEMETRY__TELEMETRY__INIT;
    message.encoding_path = "if/stats";
    message.collection_id = 42;
    message.msg_timestamp = 1700000000123u;
    message.collection_start_time = 1700000000000u;
    message.collection_end_time = 1700000000100u;
    message.n_data_gpbkv = 1;
    message.data_gpbkv = rows;
    /* The size is taken once the message is complete, since packing writes that many bytes without
       checking the buffer. */
    const size_t size = telemetry__telemetry__get_packed_size(&message);
    uint8_t *packed = malloc(size);
    if (!packed || telemetry__telemetry__pack(&message, packed) != size) return 1;

    /* Two leaves under content make two counters, and 2/4 stays below the 0.75 load at which the
       table prints its message. */
    korvun_ctx *ctx = korvun_create_memory_ctx(4);
    if (!ctx) return 1;
    korvun_kvgpb_decode(ctx, (int32_t)size, packed);
    print_blocks(ctx);
    korvun_delete_ctx(ctx);
    free(packed);

    /* ht_* offers no release: the table stays reachable until the end. */
    static ht_table *table;
    /* C allows only constant initialisers for a static, so the call is a separate assignment. */
    table = ht_create(8);
    uint64_t value = 0;
    /* ht_insert returns whether the key was already there: false for the first call, true for the
       second, which leaves the value at 1. */
    if (!table || ht_insert(table, "a", 1) || !ht_insert(table, "a", 2) || !ht_key_to_value(table, "a", &value))
        return 1;
    printf("table: %" PRId32 " entry, a=%" PRIu64 "\n", ht_size(table), value);

    print_field_structure(&row);
    return 0;
}
