# Drops the deprecation attributes from a generated header. The descriptors
# keep marking what the schema deprecates; the agent still reads and writes
# some of those fields (an endpoint's certificate data, the store of its
# certificate settings), and its builds treat warnings as errors.
file(READ ${FILE} content)
string(REGEX REPLACE "PROTOBUF_DEPRECATED(_ENUM)? " "" content "${content}")
file(WRITE ${FILE} "${content}")
