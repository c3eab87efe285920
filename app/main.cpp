// Entry point of vandrelclc.
int main() { return 1; }
