int main() { return 1; }  // FIXME: replaced by the server
