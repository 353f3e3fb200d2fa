#include "pdftools/optimise.h"
