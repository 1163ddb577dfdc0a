# Writes malvik-vars.txt next to the built library: the list of the
# application's variables that hosts read, generated at configure time from
# src/app/vartable.def, the same rows the library's table is built from.
#
# Format: lines starting with '#' are comments; every other line is
#   row<TAB>name<TAB>type_code<TAB>value_size<TAB>type_name<TAB>direction<TAB>retain<TAB>location
# direction is input, output or internal; retain is 1 when the application
# retains the cell, else 0; location is a located variable's address (%IX0.0,
# %QW4...) or - (none of this application's variables is located). Columns
# are only ever appended, so a reader of the first five keeps working.

set(MALVIK_VARTABLE_DEF ${CMAKE_CURRENT_SOURCE_DIR}/src/app/vartable.def)
set(MALVIK_VARLIST_FILE ${PROJECT_BINARY_DIR}/malvik-vars.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MALVIK_VARTABLE_DEF})

# Value size and type name by base (type code modulo 20), read from the
# public header: MALVIK_TYPE_BASE_SIZES and MALVIK_TYPE_BASE_NAMES.
set(MALVIK_PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/include/malvik.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MALVIK_PUBLIC_HEADER})
file(STRINGS ${MALVIK_PUBLIC_HEADER} malvik_size_line REGEX "^#define MALVIK_TYPE_BASE_SIZES ")
if(NOT malvik_size_line MATCHES "{([0-9, ]+)}")
  message(FATAL_ERROR "include/malvik.h: no MALVIK_TYPE_BASE_SIZES")
endif()
string(REPLACE "," ";" MALVIK_TYPE_SIZES "${CMAKE_MATCH_1}")
string(REPLACE " " "" MALVIK_TYPE_SIZES "${MALVIK_TYPE_SIZES}")
file(READ ${MALVIK_PUBLIC_HEADER} malvik_header_text)
if(NOT malvik_header_text MATCHES "#define MALVIK_TYPE_BASE_NAMES[ \t\\\n]*{([^}]*)}")
  message(FATAL_ERROR "include/malvik.h: no MALVIK_TYPE_BASE_NAMES")
endif()
string(REGEX MATCHALL "\"[A-Z_]+\"" malvik_type_names "${CMAKE_MATCH_1}")
set(base 0)
foreach(quoted IN LISTS malvik_type_names)
  string(REPLACE "\"" "" MALVIK_TYPE_NAME_${base} ${quoted})
  math(EXPR base "${base} + 1")
endforeach()
if(NOT base EQUAL 20)
  message(FATAL_ERROR "include/malvik.h: MALVIK_TYPE_BASE_NAMES has ${base} names, not 20")
endif()

function(malvik_write_varlist def out)

  file(STRINGS ${def} lines REGEX "^MALVIK_VAR\\(")
  set(text "# Variables of the application, one per row of the library's table.\n")
  string(APPEND text "# row\tname\ttype_code\tvalue_size\ttype_name\tdirection\tretain\tlocation\n")
  set(expected 0)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^MALVIK_VAR\\(([0-9]+), *\"([^\"]+)\", *[A-Za-z0-9_.]+, *([0-9]+), *(input|output|internal), *([01])\\)$")
      message(FATAL_ERROR "vartable.def: cannot read row: ${line}")
    endif()
    set(row ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(code ${CMAKE_MATCH_3})
    set(direction ${CMAKE_MATCH_4})
    set(retain ${CMAKE_MATCH_5})
    if(NOT row EQUAL expected)
      message(FATAL_ERROR "vartable.def: row ${row} where row ${expected} was expected")
    endif()
    if(code GREATER_EQUAL 60)
      message(FATAL_ERROR "vartable.def: row ${row} has type code ${code}, not a cell")
    endif()
    math(EXPR base "${code} % 20")
    list(GET MALVIK_TYPE_SIZES ${base} size)
    if(NOT DEFINED MALVIK_TYPE_NAME_${base})
      message(FATAL_ERROR "vartable.def: row ${row}: no type name for type code ${code}")
    endif()
    string(APPEND text "${row}\t${name}\t${code}\t${size}\t${MALVIK_TYPE_NAME_${base}}\t${direction}\t${retain}\t-\n")
    math(EXPR expected "${expected} + 1")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
endfunction()

malvik_write_varlist(${MALVIK_VARTABLE_DEF} ${MALVIK_VARLIST_FILE})
