// The job's parameters: the command line and the job script into
// g_backupvol_param.
#pragma once

// Zeroes g_backupvol_param and fills it from the command line and, with
// --jobscript or --checkjobscript, from the job script (job number from
// jobID). 0 when it holds a valid job (or, with --checkjobscript, the
// script is valid), else the failing parser's code.
int parse_backupvol_param(int argc, char** argv);
