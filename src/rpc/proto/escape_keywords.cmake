# Renames the accessors of a field named after a C++20 keyword that this
# protoc does not escape yet ("requires" of corvanet.ConfigTemplate) with
# protoc's own rule for keywords: a trailing underscore, as in default_().
# Only calls and declarations are touched; the descriptor and the names in
# the schema stay as they are.
file(READ ${FILE} content)
string(REGEX REPLACE "([^A-Za-z0-9_])requires\\(" "\\1requires_(" content "${content}")
file(WRITE ${FILE} "${content}")
