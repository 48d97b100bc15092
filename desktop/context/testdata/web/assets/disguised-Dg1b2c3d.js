‰PNG

 not a script