/* A stand-in for the NDI runtime library: the four entry points that NDI
 * discovery uses, with the runtime's C calling convention and layouts.
 * Each copy of the library is steered through files beside it:
 *   <library>.sources  one source per line: NDI name, TAB, URL address
 *                      (no TAB: the runtime reports no URL address);
 *                      without the file the source array is missing
 *   <library>.fail     words naming calls that fail: "initialize", "create"
 *   <library>.calls    every call is appended, one line each
 * Built without NDIlib_find_destroy when STAND_IN_INCOMPLETE is defined. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef struct {
	bool show_local_sources;
	const char *groups;
	const char *extra_ips;
} find_settings;

typedef struct {
	const char *name;
	const char *url_address;
} source;

static int finder;
static char *source_text;
static source *source_list;

static const char *beside(const char *suffix)
{
	static char path[4096];
	Dl_info info;
	if (!dladdr((void *)beside, &info) || !info.dli_fname)
		abort();
	snprintf(path, sizeof path, "%s%s", info.dli_fname, suffix);
	return path;
}

static void record(const char *line)
{
	FILE *file = fopen(beside(".calls"), "a");
	if (!file)
		abort();
	fprintf(file, "%s\n", line);
	fclose(file);
}

static bool fails(const char *call)
{
	FILE *file = fopen(beside(".fail"), "r");
	char word[64];
	bool failing = false;
	if (!file)
		return false;
	while (fscanf(file, "%63s", word) == 1)
		failing = failing || strcmp(word, call) == 0;
	fclose(file);
	return failing;
}

static const char *shown(const char *text)
{
	return text ? text : "none";
}

EXPORT bool NDIlib_initialize(void)
{
	record("initialize");
	return !fails("initialize");
}

EXPORT void *NDIlib_find_create_v2(const find_settings *settings)
{
	char line[512];
	if (settings)
		snprintf(line, sizeof line, "create local=%d groups=%s extra=%s", settings->show_local_sources,
			 shown(settings->groups), shown(settings->extra_ips));
	else
		snprintf(line, sizeof line, "create without settings");
	record(line);
	return fails("create") ? NULL : &finder;
}

EXPORT const source *NDIlib_find_get_current_sources(void *instance, uint32_t *count)
{
	FILE *file;
	long size;
	uint32_t n = 0;
	char *line;

	record(instance == &finder ? "sources" : "sources of an unknown finder");
	free(source_list);
	free(source_text);
	source_list = NULL;
	source_text = NULL;
	*count = 0;
	file = fopen(beside(".sources"), "rb");
	if (!file)
		return NULL;
	fseek(file, 0, SEEK_END);
	size = ftell(file);
	rewind(file);
	source_text = calloc(1, (size_t)size + 1);
	source_list = calloc((size_t)size + 1, sizeof *source_list);
	if (fread(source_text, 1, (size_t)size, file) != (size_t)size)
		abort();
	fclose(file);
	for (line = strtok(source_text, "\n"); line; line = strtok(NULL, "\n")) {
		char *tab = strchr(line, '\t');
		if (tab)
			*tab = '\0';
		source_list[n].name = line;
		source_list[n].url_address = tab ? tab + 1 : NULL;
		++n;
	}
	*count = n;
	return source_list;
}

#ifndef STAND_IN_INCOMPLETE
EXPORT void NDIlib_find_destroy(void *instance)
{
	record(instance == &finder ? "destroy" : "destroy of an unknown finder");
}
#endif
