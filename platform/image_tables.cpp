/*
 * Defines the one shared ImageTables, whose pointers are null until KeepImageTables runs.
 */
#include "platform/image_tables.h"

IMAGE_TABLES ImageTables;
