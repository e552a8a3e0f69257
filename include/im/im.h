// SPDX-License-Identifier: MIT
/* Enumerations of the imaging library. */
#pragma once

enum imDataType { IM_BYTE, IM_USHORT, IM_INT, IM_FLOAT, IM_CFLOAT };

enum imColorSpace { IM_RGB, IM_MAP, IM_GRAY, IM_BINARY, IM_CMYK, IM_YCBCR, IM_LAB, IM_LUV, IM_XYZ };
